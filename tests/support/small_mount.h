#pragma once
// A small file system of its own (tmpfs) mounted on a folder for one test, to
// make a full or read-only disk. Mounting needs root; ok() is false with the
// reason where it is not allowed, and the test skips with it.

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace testing_support {

class SmallMount {
 public:
  // `options`: tmpfs's, such as "size=256k".
  SmallMount(const std::string& dir, const std::string& options) : dir_(dir) {
    ::mkdir(dir.c_str(), 0700);
    if (::geteuid() != 0) {
      why_ = "mounting a file system needs root";
    } else if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = std::string("mount refused: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~SmallMount() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallMount(const SmallMount&) = delete;
  SmallMount& operator=(const SmallMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace testing_support

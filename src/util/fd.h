#pragma once
// An owned file descriptor: closed when its owner goes, handed on only by
// moving it. Code in a child between fork and exec keeps to raw descriptors
// (no destructor may run there).

#include <unistd.h>

#include <utility>

namespace util {

class Fd {
 public:
  Fd() = default;
  // Takes `fd` (-1: none) over; it is closed here from then on.
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  // The descriptor, still owned here; -1 when there is none.
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it; the caller owns it now.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd` over.
  void reset(int fd = -1) {
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) ::close(old);
  }
  // Closes the descriptor now; false (errno set) when close failed, for a
  // writer that must know its bytes were taken. True when none was held.
  bool close() {
    const int old = std::exchange(fd_, -1);
    return old < 0 || ::close(old) == 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace util

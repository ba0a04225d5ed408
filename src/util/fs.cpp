/*
 * Creates folders and reads and writes whole files; failures come back as an empty optional,
 * false, or an error with the errno text. writeNewFile() gets its descriptor from createNewFile(),
 * which replaces the file at the path instead of reusing it. readOwnFile() and keepPrivate() judge
 * owner and mode on an open descriptor, so the checks hold for the very object that is then read
 * or changed.
 */
#include "util/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "util/text.h"

namespace util {

namespace {

// The system's reason for errno `err`, in lower case.
std::string reason(int err) { return toLower(std::strerror(err)); }

}  // namespace

Status makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return Error("mkdir : no such file or directory");
  std::string path;
  size_t pos = 0;
  while (pos <= dir.size()) {
    size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    // For "/a/b" the prefixes are "", "/a" and "/a/b"; the empty one before the leading slash is
    // skipped.
    path = dir.substr(0, next);
    if (!path.empty() && ::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
      return Error("mkdir " + path + ": " + std::strerror(errno));
    }
    pos = next + 1;
  }
  // EEXIST is also what mkdir gives for a plain file, so the end result is checked to be a folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error("mkdir " + dir + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Error("mkdir " + dir + ": not a directory");
  return {};
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // For an empty file this sets the fail bit of ss only, so the result is an empty string, not
  // nullopt.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

bool writeFile(const std::string& path, const std::string& text, mode_t mode) {
  // The mode counts only when the file is created, less the bits of the creation mask; an existing
  // file keeps its own.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return false;
  size_t off = 0;
  bool ok = true;
  while (off < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (!fd.close()) ok = false;
  return ok;
}

Result<Fd> createNewFile(const std::string& path, mode_t mode) {
  // errno is passed by value, before building the message can change it.
  auto failure = [&path](int err) { return Error("open " + path + ": " + reason(err)); };
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failure(errno);
  // O_EXCL makes the open fail if something appears at the path after the unlink.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return failure(errno);
  // The file-creation mask may have taken bits away; the mode is set whole.
  if (::fchmod(fd.get(), mode) != 0) return failure(errno);
  return fd;
}

Status writeNewFile(const std::string& path, const std::string& text, mode_t mode) {
  auto failure = [&path](int err) { return Error("write " + path + ": " + reason(err)); };
  auto fd = createNewFile(path, mode);
  if (!fd) return fd.error();
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = ::write(fd->get(), text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno);
    }
    off += static_cast<size_t>(n);
  }
  // EINVAL means that this kind of file cannot be synced, which is not counted as a failure.
  if (::fsync(fd->get()) != 0 && errno != EINVAL) return failure(errno);
  if (!fd->close()) return failure(errno);
  return {};
}

std::optional<std::string> readOwnFile(const std::string& path, mode_t allowed, size_t limit) {
  // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; the S_ISREG test then
  // turns it away.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  // With allowed 0600, mode 0644 leaves 0044 and is refused, while 0400 leaves nothing and passes.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 07777 & ~allowed) == 0) {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        out.clear();
        break;
      }
      if (n == 0) {
        text = std::move(out);
        break;
      }
      out.append(buf, static_cast<size_t>(n));
      if (out.size() > limit) break;  // not the file it should be
    }
  }
  return text;
}

Status keepPrivate(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Error(dir + ": " + reason(errno));
  struct stat st {};
  Status outcome;
  if (::fstat(fd.get(), &st) != 0) {
    outcome = Error(dir + ": " + reason(errno));
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    if (st.st_uid != ::geteuid()) {
      outcome = Error(dir + ": other users can change this folder, and it is not yours");
    } else if (::fchmod(fd.get(), 0700) != 0) {
      outcome = Error(dir + ": " + reason(errno));
    }
  }
  fd.reset();
  if (outcome) return outcome;
  // AT_EACCESS asks for the effective user, the same one the owner test uses.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return Error(dir + ": " + reason(errno));
  }
  return {};
}

}  // namespace util

/*
 * Splits the byte stream of a descriptor into lines or fixed-size blocks through one buffer. The
 * unread bytes are those from pos_ up to end_; fill() moves them to the front and appends what one
 * read gives. readLine() and readExact() both consume from that range, so calls to the two can be
 * mixed.
 */
#include "util/fd_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace util {

// At least one byte, because readLine() grows the buffer by doubling and zero would stay zero.
FdReader::FdReader(int fd, size_t bufferSize) : fd_(fd), buf_(std::max<size_t>(bufferSize, 1), '\0') {}

bool FdReader::fill() {
  if (pos_ > 0) {  // keep the unread bytes at the front
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == buf_.size()) return true;  // full: the caller decides about growing
  for (;;) {
    const ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    failed_ = n < 0;
    return false;
  }
}

FdReader::Outcome FdReader::readLine(std::string& line, size_t maxLength, bool lastLineCounts) {
  line.clear();
  size_t scanned = 0;  // bytes after pos_ already known to hold no line feed
  for (;;) {
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start + scanned, '\n', end_ - pos_ - scanned);
    if (nl != nullptr) {
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - start);
      const size_t consumed = len + 1;
      if (len > 0 && start[len - 1] == '\r') len--;
      if (len > maxLength) {
        pos_ += consumed;
        return Outcome::TooLong;
      }
      line.assign(start, len);
      pos_ += consumed;
      return Outcome::Ok;
    }
    const size_t pending = end_ - pos_;
    scanned = pending;
    // A carriage return and a line feed may still follow the longest line.
    if (pending > maxLength + 1) {
      // With maxLength 5, six pending bytes may still be five and a carriage return, but seven
      // without a line feed cannot fit.
      pos_ = end_ = 0;
      return Outcome::TooLong;
    }
    if (pos_ == 0 && end_ == buf_.size()) {
      // Here the size is at most maxLength + 1, so the new size is always larger and fill() has
      // room to read.
      buf_.resize(std::min(buf_.size() * 2, maxLength + 2));
    }
    if (!fill()) {
      if (failed_) return Outcome::Failed;
      if (pending == 0 || !lastLineCounts) {
        pos_ = end_ = 0;
        return Outcome::End;
      }
      size_t len = pending;
      // fill() may have moved the bytes, so the start is taken again.
      start = buf_.data() + pos_;
      if (start[len - 1] == '\r') len--;
      if (len > maxLength) {
        pos_ = end_ = 0;
        return Outcome::TooLong;
      }
      line.assign(start, len);
      pos_ = end_ = 0;
      return Outcome::Ok;
    }
  }
}

FdReader::Outcome FdReader::readExact(std::string& out, size_t n) {
  out.clear();
  out.reserve(n);
  while (out.size() < n) {
    if (pos_ == end_) {
      pos_ = end_ = 0;
      // On End or Failed, out keeps the bytes that did arrive.
      if (!fill()) return failed_ ? Outcome::Failed : Outcome::End;
    }
    const size_t take = std::min(n - out.size(), end_ - pos_);
    out.append(buf_.data() + pos_, take);
    pos_ += take;
  }
  return Outcome::Ok;
}

void FdReader::drain() {
  pos_ = end_ = 0;
  while (fill()) pos_ = end_ = 0;
}

}  // namespace util

#pragma once
// The process logger: "YYYY/MM/DD HH:MM:SS message" lines in local time,
// written to the log file first and then to the console.

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "util/thread_annotations.h"

namespace app {

// Something bytes can be written to. write() returns false on failure.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual bool write(std::string_view bytes) = 0;
};

// Writes to a file descriptor it does not own.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  bool write(std::string_view bytes) override;

 private:
  int fd_;
};

// Passes bytes to its inner writer and always reports them all written, so a
// failing console never disturbs the logger.
class quietWriter : public Writer {
 public:
  explicit quietWriter(Writer* w) : w(w) {}
  bool write(std::string_view bytes) override;

  Writer* w;
};

// Serialises its own writes; safe from any task.
class Logger {
 public:
  // file may be null (console only). The logger does not own the writers.
  Logger(Writer* file, Writer* console) : file_(file), console_(console) {}
  // Writes one line: date, time, logText of the message, and a line end. A
  // line that the file does not take is not written to the console either.
  void log(std::string_view message) EXCLUDES(mu_);

 private:
  util::Mutex mu_;
  Writer* const file_ PT_GUARDED_BY(mu_);
  Writer* const console_ PT_GUARDED_BY(mu_);
};

// The line form of a message at the current local time: logText of the
// message (without one line end that closes it) and a line end.
std::string logLine(std::string_view message);
// A message as the log holds it, on one line that a terminal shows as text:
// a line feed becomes "\n", a carriage return "\r", any other control
// character (C0 but the tab, DEL, C1) and any byte outside well-formed UTF-8
// "\xHH"; all else is kept. Messages carry text from outside (the site's,
// FFmpeg's), which must neither add lines nor steer the terminal.
std::string logText(std::string_view message);

}  // namespace app

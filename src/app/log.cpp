#include "app/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace app {

bool FdWriter::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool quietWriter::write(std::string_view bytes) {
  if (w != nullptr) (void)w->write(bytes);
  return true;
}

std::string logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void Logger::log(std::string_view message) {
  const std::string line = logLine(message);
  util::MutexLock l(mu_);
  if (file_ != nullptr && !file_->write(line)) return;
  if (console_ != nullptr) console_->write(line);
}

}  // namespace app

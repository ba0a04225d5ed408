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

std::string logText(std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(message.size());
  const auto byteEscape = [&out](unsigned char c) {
    out += "\\x";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xf]);
  };
  for (size_t i = 0; i < message.size();) {
    const auto c = static_cast<unsigned char>(message[i]);
    if (c == '\n') {
      out += "\\n";
      i++;
    } else if (c == '\r') {
      out += "\\r";
      i++;
    } else if (c == '\t' || (c >= 0x20 && c < 0x7f)) {
      out.push_back(static_cast<char>(c));
      i++;
    } else if (c < 0x80) {
      byteEscape(c);  // the other C0 controls and DEL
      i++;
    } else {
      // A whole UTF-8 sequence passes unless it encodes a C1 control
      // (U+0080 to U+009F), which some terminals obey; a byte outside a
      // well-formed sequence is escaped on its own.
      const size_t len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
      bool whole = len != 0 && c <= 0xf4 && i + len <= message.size();
      for (size_t k = 1; whole && k < len; k++)
        whole = (static_cast<unsigned char>(message[i + k]) & 0xc0) == 0x80;
      if (whole && len >= 3) {
        const auto c1 = static_cast<unsigned char>(message[i + 1]);
        // Overlong forms, surrogates and values beyond U+10FFFF.
        if ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0) || (c == 0xf0 && c1 < 0x90) ||
            (c == 0xf4 && c1 >= 0x90)) {
          whole = false;
        }
      }
      if (!whole || (c == 0xc2 && static_cast<unsigned char>(message[i + 1]) < 0xa0)) {
        byteEscape(c);
        i++;
        continue;
      }
      out.append(message.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string logLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  // One line end closing the message is the line's own.
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  std::string line = stamp;
  line += logText(message);
  line.push_back('\n');
  return line;
}

void Logger::log(std::string_view message) {
  const std::string line = logLine(message);
  util::MutexLock l(mu_);
  if (file_ != nullptr && !file_->write(line)) return;
  if (console_ != nullptr) console_->write(line);
}

}  // namespace app

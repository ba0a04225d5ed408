#include "say.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "util/text.h"

namespace devsite {

void say(const char* fmt, ...) {
  static std::mutex mu;
  va_list ap;
  va_start(ap, fmt);
  const std::string text = util::vformat(fmt, ap);
  va_end(ap);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  std::lock_guard<std::mutex> l(mu);
  std::fprintf(stdout, "%s devsite: %s\n", stamp, text.c_str());
  std::fflush(stdout);
}

}  // namespace devsite

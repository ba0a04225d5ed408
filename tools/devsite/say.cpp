/*
 * Formats a message by printf rules and prints it behind the local time, under a static mutex so
 * that lines from several threads do not mix.
 */
#include "say.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

#include "util/text.h"
#include "util/thread_annotations.h"

namespace devsite {

void say(const char* fmt, ...) {
  static util::Mutex mu;  // one line at a time
  va_list ap;
  va_start(ap, fmt);
  const std::string text = util::vformat(fmt, ap);
  va_end(ap);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills our own buffer; localtime() would share one between threads.
  localtime_r(&now, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  util::MutexLock l(mu);
  std::fprintf(stdout, "%s devsite: %s\n", stamp, text.c_str());
  std::fflush(stdout);
}

}  // namespace devsite

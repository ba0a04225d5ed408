#pragma once
// Waiting in tests: for a condition to hold, with a limit, instead of for a
// fixed time.

#include <chrono>
#include <functional>
#include <thread>

namespace testing_support {

// Looks at `ok` every `every` until it holds or `limit` has passed; true when
// it held.
inline bool waitUntil(const std::function<bool()>& ok,
                      std::chrono::milliseconds limit = std::chrono::seconds(10),
                      std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (ok()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(every);
  }
}

}  // namespace testing_support

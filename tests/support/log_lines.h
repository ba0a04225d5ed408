#pragma once
// The lines an App's logger writes, kept for a test to read: give a LogLines
// to an app::Logger as its file (or console) and read text() at any time,
// from any task.

#include <mutex>
#include <string>
#include <string_view>

#include "app/log.h"

namespace testing_support {

class LogLines : public app::Writer {
 public:
  bool write(std::string_view bytes) override {
    std::lock_guard<std::mutex> l(mu_);
    text_.append(bytes);
    return true;
  }
  // Everything written so far.
  std::string text() const {
    std::lock_guard<std::mutex> l(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

}  // namespace testing_support

#pragma once
// A Sender for engine tests: it records the bytes it is given and lets a
// test script its failures and its figures. Safe from any task.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/sender.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace testing_support {

class FakeSender : public engine::Sender {
 public:
  // The next open() calls fail with these errors, in order; once they are
  // used up, open() succeeds.
  void failOpens(std::deque<util::Error> errors) EXCLUDES(mu_) {
    util::MutexLock l(mu_);
    openFailures_ = std::move(errors);
  }
  // Once `afterBytes` more bytes have been taken, every send() fails with
  // `err` (the connection is gone) and takes nothing.
  void failSends(util::Error err, std::size_t afterBytes = 0) EXCLUDES(mu_) {
    util::MutexLock l(mu_);
    sendFailure_ = std::move(err);
    sendBudget_ = afterBytes;
  }
  // Only the next send() fails, with `err`, and takes nothing; the ones
  // after it take their bytes again.
  void failNextSend(util::Error err) EXCLUDES(mu_) {
    util::MutexLock l(mu_);
    nextSendFailure_ = std::move(err);
  }
  // What figures() answers while open (`valid` is set then, cleared after).
  void setFigures(const engine::NetworkFigures& f) EXCLUDES(mu_) {
    util::MutexLock l(mu_);
    figures_ = f;
  }

  util::Status open() override EXCLUDES(mu_) {
    util::MutexLock l(mu_);
    opens_++;
    if (!openFailures_.empty()) {
      util::Error err = std::move(openFailures_.front());
      openFailures_.pop_front();
      return err;
    }
    open_ = true;
    return std::nullopt;
  }

  util::Status send(std::string_view tsPackets) override EXCLUDES(mu_) {
    util::MutexLock l(mu_);
    if (!open_) return util::Error("fake sender: not connected");
    if (nextSendFailure_) return *std::exchange(nextSendFailure_, std::nullopt);
    if (sendFailure_) {
      if (tsPackets.size() > sendBudget_) return *sendFailure_;
      sendBudget_ -= tsPackets.size();
    }
    bytes_.append(tsPackets);
    sends_++;
    return std::nullopt;
  }

  engine::NetworkFigures figures() override EXCLUDES(mu_) {
    util::MutexLock l(mu_);
    engine::NetworkFigures f = open_ ? figures_ : engine::NetworkFigures{};
    f.valid = open_;
    return f;
  }

  void close() override EXCLUDES(mu_) {
    util::MutexLock l(mu_);
    if (open_) closes_++;
    open_ = false;
  }

  // Everything send() took, in order, over every connection.
  std::string bytes() const EXCLUDES(mu_) {
    util::MutexLock l(mu_);
    return bytes_;
  }
  bool isOpen() const EXCLUDES(mu_) {
    util::MutexLock l(mu_);
    return open_;
  }
  int opens() const EXCLUDES(mu_) {  // open() calls, failed ones included
    util::MutexLock l(mu_);
    return opens_;
  }
  int closes() const EXCLUDES(mu_) {  // connections closed
    util::MutexLock l(mu_);
    return closes_;
  }
  int sends() const EXCLUDES(mu_) {  // send() calls that took their bytes
    util::MutexLock l(mu_);
    return sends_;
  }

 private:
  mutable util::Mutex mu_;
  std::deque<util::Error> openFailures_ GUARDED_BY(mu_);
  std::optional<util::Error> sendFailure_ GUARDED_BY(mu_);
  std::optional<util::Error> nextSendFailure_ GUARDED_BY(mu_);
  std::size_t sendBudget_ GUARDED_BY(mu_) = 0;
  engine::NetworkFigures figures_ GUARDED_BY(mu_);
  std::string bytes_ GUARDED_BY(mu_);
  bool open_ GUARDED_BY(mu_) = false;
  int opens_ GUARDED_BY(mu_) = 0;
  int closes_ GUARDED_BY(mu_) = 0;
  int sends_ GUARDED_BY(mu_) = 0;
};

}  // namespace testing_support

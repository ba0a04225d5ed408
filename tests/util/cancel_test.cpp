/*
 * Checks how a cancellation spreads from parent to child, and the two ways of reacting to one:
 * callbacks tied to the scope of an OnCancel, and waits that a cancel cuts short. The later tests
 * race a second thread against a wait or the end of a scope. Waits that must be woken get an hour,
 * so a lost wake shows as a hang.
 */
#include "util/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"
#include "util/thread_annotations.h"

namespace {

using namespace std::chrono_literals;

TEST(Cancel, ChildrenEndWithTheirParentAndAlone) {
  util::Cancel run;
  const util::Cancel capture = run.child();
  const util::Cancel connection = run.child();
  const util::Cancel grandchild = connection.child();

  connection.cancel();
  EXPECT_TRUE(connection.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  EXPECT_FALSE(capture.cancelled());
  EXPECT_FALSE(run.cancelled());

  run.cancel();
  EXPECT_TRUE(capture.cancelled());
  // A child of a cancelled one is cancelled from the start.
  EXPECT_TRUE(run.child().cancelled());
  // A copy is the same cancellation.
  const util::Cancel copy = capture;
  EXPECT_TRUE(copy.cancelled());
}

TEST(Cancel, CallbacksRunOnceInOrderAndNotAfterTheirScope) {
  util::Cancel c;
  std::string ran;
  {
    // This scope closes before the cancel, so the callback is dropped and "gone " must never show
    // up in ran.
    const util::OnCancel gone(c, [&] { ran += "gone "; });
  }
  const util::OnCancel first(c, [&] { ran += "first "; });
  const util::OnCancel second(c, [&] { ran += "second "; });
  c.cancel();
  c.cancel();
  EXPECT_EQ(ran, "first second ");
  // Registered once cancelled: runs at once.
  const util::OnCancel late(c, [&] { ran += "late"; });
  EXPECT_EQ(ran, "first second late");
}

TEST(Cancel, SleepEndsAtTheCancelOrAfterItsSpan) {
  util::Cancel c;
  // True means the whole span passed; false, as below, means a cancel ended the sleep or had come
  // before it.
  EXPECT_TRUE(c.sleepFor(10ms));
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  EXPECT_FALSE(c.sleepFor(std::chrono::hours(1)));
  canceller.join();
  EXPECT_FALSE(c.sleepFor(1h));
}

TEST(CancelTasks, AWaitNeverMissesACancelThatComesAsItBegins) {
  // Each round cancels while the wait is beginning; a missed wake would
  // leave the wait to its hour.
  for (int i = 0; i < 300; i++) {
    util::Cancel c;
    util::Mutex m;
    util::CondVar cv;
    // The thread holds a copy, which shares its state with the c waited on below.
    std::thread canceller([c] { c.cancel(); });
    {
      util::MutexLock l(m);
      // The condition is never true, so only the cancel can end this wait early.
      EXPECT_FALSE(cv.waitFor(m, c, std::chrono::hours(1), [] { return false; }));
    }
    canceller.join();
  }
}

TEST(CancelTasks, TheEndOfACallbackIsWaitedForBeyondItsScope) {
  util::Cancel c;
  std::atomic<bool> running{false};
  std::atomic<bool> finished{false};
  std::thread canceller;
  {
    const util::OnCancel slow(c, [&] {
      running = true;
      std::this_thread::sleep_for(50ms);
      finished = true;
    });
    canceller = std::thread([c] { c.cancel(); });
    // Leaving the scope before the callback has begun could unregister it, and finished would then
    // stay false.
    ASSERT_TRUE(testing_support::waitUntil([&] { return running.load(); }));
  }
  // The scope ended only once the callback had returned.
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(CancelTasks, NotifiedWaitsEndWithTheirCondition) {
  util::Mutex m;
  util::CondVar cv;
  bool done = false;
  std::vector<std::thread> waiters;
  std::atomic<int> woken{0};
  const util::Cancel never;
  for (int i = 0; i < 4; i++) {
    waiters.emplace_back([&] {
      util::MutexLock l(m);
      if (cv.waitFor(m, never, std::chrono::hours(1), [&]() REQUIRES(m) { return done; })) woken++;
    });
  }
  {
    util::MutexLock l(m);
    // Set under m, so no waiter can find done false and then miss the notify before it sleeps.
    done = true;
  }
  cv.notifyAll();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken, 4);
}

}  // namespace

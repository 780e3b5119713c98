// The execution set: it counts and reaps its executions, cancels them (all at
// once, or one after its time limit), waits for room or for all of them, reports
// a thread it cannot start, and joins everything at the end.
#include "runner/execution_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "support/fake_clock.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;

TEST(ExecutionSetTest, CountsRunningExecutionsButNotTheirHelpers) {
  ExecutionSet set;
  std::promise<void> firstMayEnd, helperMayEnd;
  std::shared_future<void> first = firstMayEnd.get_future().share();
  std::shared_future<void> helper = helperMayEnd.get_future().share();
  std::promise<void> firstEnded;
  ASSERT_FALSE(set.Start([&, first](job::ExecutionCancel&) {
    first.wait();
    firstEnded.set_value();
  }));
  ASSERT_FALSE(set.Start([](job::ExecutionCancel&) {}));
  ASSERT_FALSE(set.Spawn([helper] { helper.wait(); }));
  firstMayEnd.set_value();
  firstEnded.get_future().wait();
  // The count drops once a job has returned, whatever its helpers still do.
  // (Polled: nothing signals the moment; the bound only ends a failing test.)
  for (int i = 0; i < 60'000 && set.Running() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(set.Running(), 0u);
  helperMayEnd.set_value();
}

// CancelAll reaches every running execution once, and later ones at their start;
// an execution's time limit
// cancels it on the set's clock with its reason, and one that ended in time is
// left alone. WaitForAll gives up at its span and returns once none runs.
TEST(ExecutionSetTest, CancelAllTimeLimitsAndTheWaitForAll) {
  testing::FakeClock clock;
  ExecutionSet set(nullptr, &clock);
  std::promise<std::string> firstReason, slowReason;
  std::future<std::string> slowCancelled = slowReason.get_future();
  std::promise<void> quickMayEnd;
  std::promise<bool> quickCancelled;
  // Waits for its cancel, then reports the reason, marked when it stands for
  // a time limit.
  auto untilCancelled = [](std::promise<std::string>& reason) {
    return [&reason](job::ExecutionCancel& cancel) {
      cancel.signal().WaitUntil(std::chrono::steady_clock::time_point::max());
      reason.set_value(cancel.reason() +
                       (cancel.outcome() == job::Outcome::kTimedOut ? " (time limit)" : ""));
    };
  };
  ASSERT_FALSE(set.Start(untilCancelled(slowReason), ExecutionSet::TimeLimit{10s, "timed out"}));
  ASSERT_FALSE(set.Start(
      [&, quick = quickMayEnd.get_future().share()](job::ExecutionCancel& cancel) {
        quick.wait();
        quickCancelled.set_value(cancel.Cancelled());
      },
      ExecutionSet::TimeLimit{5s, "too late"}));
  ASSERT_TRUE(clock.WaitForWaiters(2)) << "both time limits are running";
  quickMayEnd.set_value();
  EXPECT_FALSE(quickCancelled.get_future().get());
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(9999ms);
  EXPECT_EQ(slowCancelled.wait_for(0s), std::future_status::timeout) << "cancelled too early";
  clock.Advance(1ms);
  EXPECT_EQ(slowCancelled.get(), "timed out (time limit)");

  ASSERT_FALSE(set.Start(untilCancelled(firstReason)));
  std::promise<bool> waited;
  std::thread waiter([&] { waited.set_value(set.WaitForAll(3s)); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(3s);
  EXPECT_FALSE(waited.get_future().get()) << "one still runs at the end of the span";
  waiter.join();

  std::promise<bool> idle;
  std::thread idleWaiter([&] { idle.set_value(set.WaitForAll(1h)); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  set.CancelAll("stopping");
  set.CancelAll("again");
  EXPECT_EQ(firstReason.get_future().get(), "stopping") << "the first reason stays";
  EXPECT_TRUE(idle.get_future().get()) << "the wait ends once none runs, not at its span";
  idleWaiter.join();

  std::promise<std::string> lateReason;
  ASSERT_FALSE(set.Start(untilCancelled(lateReason)));
  EXPECT_EQ(lateReason.get_future().get(), "stopping") << "one started later starts cancelled";
}

// The concurrency wait: it returns when an execution ends, or on the stop signal.
TEST(ExecutionSetTest, WaitForRoomEndsWhenOneEndsOrOnStop) {
  ExecutionSet set;
  std::promise<void> mayEnd;
  ASSERT_FALSE(
      set.Start([end = mayEnd.get_future().share()](job::ExecutionCancel&) { end.wait(); }));
  std::promise<bool> room;
  std::thread waiter([&] { room.set_value(set.WaitForRoom(1)); });
  mayEnd.set_value();
  EXPECT_FALSE(room.get_future().get()) << "room, not a stop";
  waiter.join();

  ASSERT_FALSE(set.Start([&](job::ExecutionCancel&) {
    set.stop_signal().WaitUntil(std::chrono::steady_clock::time_point::max());
  }));
  std::promise<bool> stopped;
  std::thread stopWaiter([&] { stopped.set_value(set.WaitForRoom(1)); });
  set.RequestStop();
  EXPECT_TRUE(stopped.get_future().get());
  stopWaiter.join();
}

TEST(ExecutionSetTest, DestructorWaitsForEveryThreadIncludingLateHelpers) {
  std::atomic<int> ended{0};
  {
    ExecutionSet set;
    for (int i = 0; i < 8; ++i) {
      ASSERT_FALSE(set.Start([&](job::ExecutionCancel&) {
        // A helper started by a job while the set may already be joining.
        EXPECT_FALSE(set.Spawn([&] {
          std::this_thread::sleep_for(5ms);
          ++ended;
        }));
        std::this_thread::sleep_for(5ms);
        ++ended;
      }));
    }
  }
  EXPECT_EQ(ended, 16);
}

TEST(ExecutionSetTest, AThreadThatCannotStartIsAnErrorNotACrash) {
  int attempts = 0;
  ExecutionSet set([&](std::function<void()>) -> Result<std::thread> {
    ++attempts;
    return Error("Resource temporarily unavailable");
  });
  bool ran = false;
  const Error err = set.Start([&](job::ExecutionCancel&) { ran = true; });
  EXPECT_EQ(err.message(), "Resource temporarily unavailable");
  EXPECT_TRUE(set.Spawn([] {}));
  EXPECT_EQ(attempts, 2);
  EXPECT_FALSE(ran);
  EXPECT_EQ(set.Running(), 0u);
}

}  // namespace
}  // namespace brindle

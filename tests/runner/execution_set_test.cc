// The execution set: it counts and reaps its executions, carries the stop signal
// to them, reports a thread it cannot start, and joins everything at the end.
#include "runner/execution_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

namespace brindle {
namespace {

using namespace std::chrono_literals;

TEST(ExecutionSetTest, CountsRunningExecutionsButNotTheirHelpers) {
  ExecutionSet set;
  std::promise<void> firstMayEnd, helperMayEnd;
  std::shared_future<void> first = firstMayEnd.get_future().share();
  std::shared_future<void> helper = helperMayEnd.get_future().share();
  std::promise<void> firstEnded;
  ASSERT_FALSE(set.Start([&, first](const CancellationSignal&) {
    first.wait();
    firstEnded.set_value();
  }));
  ASSERT_FALSE(set.Start([](const CancellationSignal&) {}));
  ASSERT_FALSE(set.Spawn([helper] { helper.wait(); }));
  firstMayEnd.set_value();
  firstEnded.get_future().wait();
  // The count drops once a job has returned, whatever its helpers still do.
  // (Polled: nothing signals the moment; the bound only ends a failing test.)
  for (int i = 0; i < 60'000 && set.Running() != 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(set.Running(), 0u);
  helperMayEnd.set_value();
}

TEST(ExecutionSetTest, JobsSeeTheStopSignal) {
  ExecutionSet set;
  std::promise<bool> seen;
  ASSERT_FALSE(set.Start([&](const CancellationSignal& stop) {
    seen.set_value(stop.WaitUntil(std::chrono::steady_clock::time_point::max()));
  }));
  EXPECT_EQ(set.Running(), 1u);
  set.RequestStop();
  EXPECT_TRUE(seen.get_future().get());
  EXPECT_TRUE(set.stop_signal().Raised());
}

TEST(ExecutionSetTest, DestructorWaitsForEveryThreadIncludingLateHelpers) {
  std::atomic<int> ended{0};
  {
    ExecutionSet set;
    for (int i = 0; i < 8; ++i) {
      ASSERT_FALSE(set.Start([&](const CancellationSignal&) {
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
  const Error err = set.Start([&](const CancellationSignal&) { ran = true; });
  EXPECT_EQ(err.message(), "Resource temporarily unavailable");
  EXPECT_TRUE(set.Spawn([] {}));
  EXPECT_EQ(attempts, 2);
  EXPECT_FALSE(ran);
  EXPECT_EQ(set.Running(), 0u);
}

}  // namespace
}  // namespace brindle

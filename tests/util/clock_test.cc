// The clocks: the machine's waits end on the signal or the deadline; the fake
// clock's waiters move only when the test advances it.
#include "util/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "support/fake_clock.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

TEST(CancellationSignalTest, RaiseOnceWakesWaiters) {
  CancellationSignal signal;
  EXPECT_FALSE(signal.WaitUntil(std::chrono::steady_clock::now() + 10ms));
  std::thread waiter(
      [&] { EXPECT_TRUE(signal.WaitUntil(std::chrono::steady_clock::now() + 60s)); });
  signal.Raise();
  signal.Raise();
  waiter.join();
  EXPECT_TRUE(signal.Raised());
}

TEST(SteadyClockTest, WaitEndsAtTheDeadlineOrOnTheSignal) {
  SteadyClock clock;
  CancellationSignal signal;
  const auto start = clock.Now();
  EXPECT_FALSE(clock.WaitFor(signal, 20ms));
  EXPECT_GE(clock.Now() - start, 20ms);
  signal.Raise();
  // A span too long to add to now means "for ever", which the raised signal ends.
  EXPECT_TRUE(clock.WaitFor(signal, Clock::Duration::max()));
}

TEST(FakeClockTest, AdvanceWakesOnlyTheWaitersItCarriesPastTheirDeadline) {
  FakeClock clock;
  CancellationSignal never;
  std::atomic<int> woken{0};
  std::thread short_wait([&] {
    EXPECT_FALSE(clock.WaitFor(never, 5s));
    ++woken;
  });
  std::thread long_wait([&] {
    EXPECT_FALSE(clock.WaitFor(never, 10s));
    ++woken;
  });
  ASSERT_TRUE(clock.WaitForWaiters(2));
  clock.Advance(4999ms);
  EXPECT_EQ(clock.Waiters(), 2u);
  clock.Advance(1ms);
  short_wait.join();
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(clock.Waiters(), 1u);
  clock.Advance(1h);
  long_wait.join();
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(clock.Waiters(), 0u);
}

TEST(FakeClockTest, RaisedSignalEndsTheWaitWithoutTimeMoving) {
  FakeClock clock;
  CancellationSignal stop;
  const auto start = clock.Now();
  std::thread waiter([&] { EXPECT_TRUE(clock.WaitFor(stop, Clock::Duration::max())); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  stop.Raise();
  waiter.join();
  EXPECT_EQ(clock.Now(), start);
  // A deadline already reached returns at once.
  CancellationSignal never;
  EXPECT_FALSE(clock.WaitUntil(never, start));
}

using SteadyTime = std::chrono::steady_clock::time_point;

// The flusher waits until time_point::min() for a pending tick. A watchdog raises
// the signal should a wait block, so that fault fails the test instead of hanging it.
TEST(CancellationSignalTest, DeadlineNotInTheFutureReturnsAtOnce) {
  const SteadyTime deadlines[] = {SteadyTime::min(), SteadyTime{},
                                  std::chrono::steady_clock::now() - 1h,
                                  std::chrono::steady_clock::now()};
  for (const auto deadline : deadlines) {
    CancellationSignal signal;
    std::promise<void> returned;
    std::thread watchdog([&signal, done = returned.get_future()] {
      if (done.wait_for(10s) == std::future_status::timeout) signal.Raise();
    });
    EXPECT_FALSE(signal.WaitUntil(deadline)) << deadline.time_since_epoch().count() << " ns";
    returned.set_value();
    watchdog.join();
  }
  // The far end: no deadline at all, only the raise ends the wait.
  CancellationSignal signal;
  std::thread raiser([&] { signal.Raise(); });
  EXPECT_TRUE(signal.WaitUntil(SteadyTime::max()));
  raiser.join();
}

}  // namespace
}  // namespace brindle

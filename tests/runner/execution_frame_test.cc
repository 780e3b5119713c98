// The execution frame: registry, teardown order, final flush, and the ticker rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "runner/execution_frame.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using Clock = TickSchedule::Clock;

TEST(TickScheduleTest, SlowFlushLeavesAtMostOnePendingTick) {
  const Clock::time_point t0{};
  TickSchedule s(t0, 1s);
  EXPECT_EQ(s.NextWake(), t0 + 1s);

  s.TakeTick(t0 + 1s);
  s.FlushDone(t0 + 4s);  // a 3-second flush: ticks at 2, 3 and 4 s fell due
  EXPECT_LE(s.NextWake(), t0 + 4s) << "one tick is pending";
  s.TakeTick(t0 + 4s);
  s.FlushDone(t0 + 4s + 10ms);
  EXPECT_EQ(s.NextWake(), t0 + 5s) << "no burst: the 1-second rhythm resumes";
}

TEST(TickScheduleTest, FastFlushesFollowTheGridAndLateWakesDropTicks) {
  const Clock::time_point t0{};
  TickSchedule s(t0, 1s);
  s.TakeTick(t0 + 1s);
  s.FlushDone(t0 + 1s + 5ms);
  EXPECT_EQ(s.NextWake(), t0 + 2s);
  s.TakeTick(t0 + 4500ms);  // woken late, not busy: only the one tick is taken
  s.FlushDone(t0 + 4500ms);
  EXPECT_EQ(s.NextWake(), t0 + 5s);
  s.TakeTick(t0 + 5s);
  s.FlushDone(t0 + 6s);  // a flush ending exactly on a tick leaves it pending
  EXPECT_LE(s.NextWake(), t0 + 6s);
}

// Records flushes with the state seen at each, and can hold the final one.
struct FlushProbe {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> starts;
  int finalFlushes = 0;
  bool holdFinal = false;
  bool finalDone = false;
  std::shared_ptr<std::atomic<bool>> released;

  // The flusher thread outlives the frame call, so it holds the probe by shared_ptr.
  static std::function<void(const std::string&)> Fn(std::shared_ptr<FlushProbe> self) {
    return [self](const std::string&) {
      std::unique_lock lock(self->mu);
      self->starts.push_back(Clock::now());
      if (self->released && *self->released) {
        ++self->finalFlushes;
        self->cv.wait(lock, [&] { return !self->holdFinal; });
        self->finalDone = true;
        self->cv.notify_all();
      }
    };
  }
};

TEST(ExecutionFrameTest, TeardownOrderAndFinalFlushWithoutWaiting) {
  const std::string id = "frame-teardown";
  auto probe_ptr = std::make_shared<FlushProbe>();
  FlushProbe& probe = *probe_ptr;
  probe.released = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool>& released = *probe.released;
  probe.holdFinal = true;
  bool raisedAtRelease = true, activeAtRelease = false, activeInBody = false;

  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  };
  RunInExecutionFrame(
      id,
      [&](const std::shared_ptr<CancellationSignal>& signal) {
        activeInBody = executionManager().IsActive(id);
        Release r{[&, signal] {  // the body's own release runs before T1..T3
          raisedAtRelease = signal->Raised();
          activeAtRelease = executionManager().IsActive(id);
          released = true;
        }};
      },
      FrameOptions{1h, FlushProbe::Fn(probe_ptr)});

  // Returned while the final flush is still held.
  EXPECT_TRUE(activeInBody);
  EXPECT_FALSE(raisedAtRelease);
  EXPECT_TRUE(activeAtRelease);
  EXPECT_FALSE(executionManager().IsActive(id));
  std::unique_lock lock(probe.mu);
  EXPECT_FALSE(probe.finalDone);
  probe.holdFinal = false;
  probe.cv.notify_all();
  ASSERT_TRUE(probe.cv.wait_for(lock, 30s, [&] { return probe.finalDone; }));
  EXPECT_EQ(probe.finalFlushes, 1);
  EXPECT_EQ(probe.starts.size(), 1u) << "no tick within the first period";
}

TEST(ExecutionFrameTest, TicksFlushWhileTheBodyRuns) {
  auto probe_ptr = std::make_shared<FlushProbe>();
  FlushProbe& probe = *probe_ptr;
  probe.released = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool>& released = *probe.released;
  RunInExecutionFrame(
      "frame-ticks",
      [&](const std::shared_ptr<CancellationSignal>&) {
        std::this_thread::sleep_for(300ms);
        released = true;
      },
      FrameOptions{20ms, FlushProbe::Fn(probe_ptr)});
  std::unique_lock lock(probe.mu);
  ASSERT_TRUE(probe.cv.wait_for(lock, 30s, [&] { return probe.finalDone; }));
  EXPECT_GE(probe.starts.size(), 2u);  // at least one tick, plus the final flush
  EXPECT_GE(probe.finalFlushes, 1);    // a tick may still slip in between the body's end and T1
}

TEST(ExecutionFrameTest, SameIdTwiceSharesOneRegistryEntry) {
  const std::string id = "frame-shared-id";
  std::promise<void> firstInside, firstMayEnd;
  std::thread first([&] {
    RunInExecutionFrame(
        id,
        [&](const std::shared_ptr<CancellationSignal>&) {
          firstInside.set_value();
          firstMayEnd.get_future().wait();
        },
        FrameOptions{1h, [](const std::string&) {}});
  });
  firstInside.get_future().wait();
  bool activeAfterFirstEnded = true;
  RunInExecutionFrame(
      id,
      [&](const std::shared_ptr<CancellationSignal>&) {
        firstMayEnd.set_value();
        first.join();
        activeAfterFirstEnded = executionManager().IsActive(id);
      },
      FrameOptions{1h, [](const std::string&) {}});
  EXPECT_FALSE(activeAfterFirstEnded);
  EXPECT_FALSE(executionManager().IsActive(id));
}

// A slow flush is followed by at most one immediate flush, not a burst.
TEST(ExecutionFrameTest, FrameSlowFlushCausesNoBurst) {
  struct State {
    std::mutex mu;
    std::vector<Clock::time_point> starts;
    Clock::time_point slowEnd{};
  };
  auto state = std::make_shared<State>();  // the flusher may outlive this test's frame
  auto flush = [state](const std::string&) {
    std::unique_lock lock(state->mu);
    state->starts.push_back(Clock::now());
    if (state->starts.size() == 1) {
      lock.unlock();
      std::this_thread::sleep_for(1s);  // ten periods
      lock.lock();
      state->slowEnd = Clock::now();
    }
  };
  std::promise<void> bodyMayEnd;
  std::thread body_thread([&] {
    RunInExecutionFrame(
        "frame-slow",
        [&](const std::shared_ptr<CancellationSignal>&) { bodyMayEnd.get_future().wait(); },
        FrameOptions{100ms, flush});
  });
  std::this_thread::sleep_for(1600ms);
  bodyMayEnd.set_value();
  body_thread.join();

  std::lock_guard lock(state->mu);
  ASSERT_NE(state->slowEnd, Clock::time_point{});
  int soonAfter = 0;
  for (auto t : state->starts) {
    if (t >= state->slowEnd && t < state->slowEnd + 300ms) ++soonAfter;
  }
  // One pending tick plus at most the three regular ticks of those 300 ms.
  EXPECT_GE(soonAfter, 1);
  EXPECT_LE(soonAfter, 4);
}

TEST(ExecutionManagerTest, ConcurrentAddAndRemove) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        const std::string id = "concurrent-" + std::to_string(t) + "-" + std::to_string(i);
        executionManager().AddExecution(id);
        executionManager().RemoveExecution(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(executionManager().IsActive("concurrent-0-0"));
}

TEST(CancellationSignalTest, RaiseOnceWakesWaiters) {
  CancellationSignal signal;
  EXPECT_FALSE(signal.WaitUntil(Clock::now() + 10ms));
  std::thread waiter([&] { EXPECT_TRUE(signal.WaitUntil(Clock::now() + 60s)); });
  signal.Raise();
  signal.Raise();
  waiter.join();
  EXPECT_TRUE(signal.Raised());
}

// The flusher waits until time_point::min() for a pending tick. A watchdog raises
// the signal should a wait block, so that fault fails the test instead of hanging it.
TEST(CancellationSignalTest, DeadlineNotInTheFutureReturnsAtOnce) {
  const Clock::time_point deadlines[] = {Clock::time_point::min(), Clock::time_point{},
                                         Clock::now() - 1h, Clock::now()};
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
  EXPECT_TRUE(signal.WaitUntil(Clock::time_point::max()));
  raiser.join();
}

}  // namespace
}  // namespace brindle

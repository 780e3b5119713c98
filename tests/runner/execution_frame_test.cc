// The execution frame: registry, teardown order, final flush, and the ticker,
// on a fake clock so every tick is the test's own doing.
#include "runner/execution_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "runner/execution_set.h"
#include "server/log_pipeline.h"
#include "support/fake_clock.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using TimePoint = TickSchedule::TimePoint;

TEST(TickScheduleTest, SlowFlushLeavesAtMostOnePendingTick) {
  const TimePoint t0{};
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
  const TimePoint t0{};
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

// Counts flushes, tells them apart from the final one (the signal is raised by
// then), and can hold one flush until the test lets it go.
class FlushProbe {
 public:
  explicit FlushProbe(const FakeClock& clock) : clock_(clock) {}

  std::function<void(const std::string&)> Fn() {
    return [this](const std::string&) {
      std::unique_lock lock(mu_);
      starts_.push_back(clock_.Now());
      if (final_expected_) ++final_flushes_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !hold_; });
      ++done_;
      cv_.notify_all();
    };
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    cv_.notify_all();
  }
  void ExpectFinal() {
    std::lock_guard lock(mu_);
    final_expected_ = true;
  }
  // Waits until n flushes have started (a real-time safety net only).
  bool WaitStarted(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return starts_.size() >= n; });
  }
  bool WaitDone(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return done_ >= n; });
  }
  std::vector<TimePoint> starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }
  int final_flushes() {
    std::lock_guard lock(mu_);
    return final_flushes_;
  }

 private:
  const FakeClock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TimePoint> starts_;
  std::size_t done_ = 0;
  int final_flushes_ = 0;
  bool hold_ = false;
  bool final_expected_ = false;
};

class ExecutionFrameTest : public ::testing::Test {
 protected:
  FrameDeps Deps(std::function<void(const std::string&)> flush) {
    return FrameDeps{registry_,
                     tasks_,
                     clock_,
                     1s,
                     std::move(flush),
                     [this](const std::string& id, std::string message) {
                       std::lock_guard lock(logged_mu_);
                       logged_.push_back(id + ": " + message);
                     }};
  }

  FakeClock clock_;
  ExecutionManager registry_;
  std::mutex logged_mu_;
  std::vector<std::string> logged_;  // guarded by logged_mu_: end-marked entries
  FlushProbe probe_{clock_};
  ExecutionSet tasks_;  // last: joins the flushers while the rest still exists
};

TEST_F(ExecutionFrameTest, TeardownOrderAndFinalFlushWithoutWaiting) {
  const std::string id = "frame-teardown";
  bool raisedAtRelease = true, activeAtRelease = false, activeInBody = false;
  struct Release {
    std::function<void()> fn;
    ~Release() { fn(); }
  };
  probe_.Hold(true);
  RunInExecutionFrame(
      id,
      [&](const std::shared_ptr<CancellationSignal>& signal) {
        activeInBody = registry_.IsActive(id);
        // The body's own release runs before the ticker stops and the signal is raised.
        Release r{[&, signal] {
          raisedAtRelease = signal->Raised();
          activeAtRelease = registry_.IsActive(id);
          probe_.ExpectFinal();
        }};
      },
      Deps(probe_.Fn()));

  // Returned while the final flush is still held.
  EXPECT_TRUE(activeInBody);
  EXPECT_FALSE(raisedAtRelease);
  EXPECT_TRUE(activeAtRelease);
  EXPECT_FALSE(registry_.IsActive(id));
  ASSERT_TRUE(probe_.WaitStarted(1));
  probe_.Hold(false);
  ASSERT_TRUE(probe_.WaitDone(1));
  EXPECT_EQ(probe_.final_flushes(), 1);
  EXPECT_EQ(probe_.starts().size(), 1u) << "no tick within the first period";
}

TEST_F(ExecutionFrameTest, EachTickFlushesWhileTheBodyRuns) {
  std::promise<void> bodyMayEnd;
  std::thread body([&] {
    RunInExecutionFrame(
        "frame-ticks",
        [&](const std::shared_ptr<CancellationSignal>&) { bodyMayEnd.get_future().wait(); },
        Deps(probe_.Fn()));
  });
  const TimePoint t0 = clock_.Now();
  for (std::size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(clock_.WaitForWaiters(1));
    clock_.Advance(999ms);
    EXPECT_EQ(probe_.starts().size(), n - 1) << "no flush before the tick";
    clock_.Advance(1ms);
    ASSERT_TRUE(probe_.WaitDone(n));
  }
  EXPECT_EQ(probe_.starts(), (std::vector<TimePoint>{t0 + 1s, t0 + 2s, t0 + 3s}));
  probe_.ExpectFinal();
  bodyMayEnd.set_value();
  body.join();
  ASSERT_TRUE(probe_.WaitDone(4));
  EXPECT_EQ(probe_.final_flushes(), 1);
}

// A flush that takes three periods is followed by one immediate flush, not a
// burst of the ticks that fell due meanwhile; then the rhythm resumes.
TEST_F(ExecutionFrameTest, SlowFlushCausesNoBurst) {
  std::promise<void> bodyMayEnd;
  std::thread body([&] {
    RunInExecutionFrame(
        "frame-slow",
        [&](const std::shared_ptr<CancellationSignal>&) { bodyMayEnd.get_future().wait(); },
        Deps(probe_.Fn()));
  });
  const TimePoint t0 = clock_.Now();
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  probe_.Hold(true);
  clock_.Advance(1s);
  ASSERT_TRUE(probe_.WaitStarted(1));
  clock_.Advance(3s);  // the ticks at 2, 3 and 4 s fall due during the flush
  probe_.Hold(false);
  ASSERT_TRUE(probe_.WaitDone(2));  // the one pending tick, taken at once
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(probe_.starts(), (std::vector<TimePoint>{t0 + 1s, t0 + 4s}));
  clock_.Advance(999ms);
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(probe_.starts().size(), 2u);
  clock_.Advance(1ms);
  ASSERT_TRUE(probe_.WaitDone(3));
  EXPECT_EQ(probe_.starts().back(), t0 + 5s);

  probe_.ExpectFinal();
  bodyMayEnd.set_value();
  body.join();
  ASSERT_TRUE(probe_.WaitDone(4));
}

TEST_F(ExecutionFrameTest, AnIdAlreadyActiveIsRefusedAndTheRunningOneKeepsItsEntry) {
  const std::string id = "frame \"same\" id";
  std::mutex flushed_mu;
  std::vector<std::string> flushed;  // guarded by flushed_mu
  auto record = [&](const std::string& flushedId) {
    std::lock_guard lock(flushed_mu);
    flushed.push_back(flushedId);
  };
  std::promise<void> firstInside, firstMayEnd;
  std::thread first([&] {
    RunInExecutionFrame(
        id,
        [&](const std::shared_ptr<CancellationSignal>&) {
          firstInside.set_value();
          firstMayEnd.get_future().wait();
        },
        Deps([](const std::string&) {}));
  });
  firstInside.get_future().wait();

  bool secondBodyRan = false;
  RunInExecutionFrame(
      id, [&](const std::shared_ptr<CancellationSignal>&) { secondBodyRan = true; }, Deps(record));
  EXPECT_FALSE(secondBodyRan);
  EXPECT_TRUE(registry_.IsActive(id)) << "the running execution keeps its registry entry";
  {
    std::lock_guard lock(logged_mu_);
    EXPECT_EQ(logged_, (std::vector<std::string>{
                           id + ": Execution ID \"frame \\\"same\\\" id\" is already running"}));
  }
  {
    std::lock_guard lock(flushed_mu);
    EXPECT_EQ(flushed, (std::vector<std::string>{id})) << "the refusal is sent at once";
  }

  firstMayEnd.set_value();
  first.join();
  EXPECT_FALSE(registry_.IsActive(id));
  // Once the first has ended, the ID may run again.
  bool thirdBodyRan = false;
  RunInExecutionFrame(
      id, [&](const std::shared_ptr<CancellationSignal>&) { thirdBodyRan = true; },
      Deps([](const std::string&) {}));
  EXPECT_TRUE(thirdBodyRan);
}

// Owns no thread: every start fails.
class NoThreads : public TaskOwner {
 public:
  Error Spawn(std::function<void()>) override { return Error("Resource temporarily unavailable"); }
};

TEST_F(ExecutionFrameTest, WithoutAFlusherThreadTheFinalFlushRunsOnTheCallingThread) {
  NoThreads none;
  std::vector<std::string> events;
  RunInExecutionFrame(
      "frame-no-flusher",
      [&](const std::shared_ptr<CancellationSignal>& signal) {
        struct Release {
          std::vector<std::string>& events;
          const CancellationSignal& signal;
          ~Release() { events.push_back(signal.Raised() ? "raised" : "release"); }
        } release{events, *signal};
        events.push_back("body");
      },
      FrameDeps{registry_, none, clock_, 1s,
                [&](const std::string& id) {
                  events.push_back("flush " + id + (registry_.IsActive(id) ? " active" : ""));
                },
                nullptr});
  EXPECT_EQ(events, (std::vector<std::string>{"body", "release", "flush frame-no-flusher active"}));
  EXPECT_FALSE(registry_.IsActive("frame-no-flusher"));
}

// The log pipeline behind a frame, with a server that can refuse posts; each
// post's time on the fake clock is recorded.
class PipelineFrameTest : public ExecutionFrameTest {
 protected:
  // The flushers use this fixture's members: they are stopped and joined (by
  // tasks_ below, destroyed first) before those members go.
  ~PipelineFrameTest() override { stop_.Raise(); }

  FrameDeps PipelineDeps() {
    return FrameDeps{
        .registry = registry_,
        .tasks = pipeline_tasks_,
        .clock = clock_,
        .tick_period = 1s,
        .flush = [this](const std::string& id) { logs_.flushLogs(id); },
        .log_last = [this](const std::string& id,
                           std::string message) { logs_.addLog(id, message, true); },
        .watch_end =
            [this](const std::string& id, std::shared_ptr<CancellationSignal> wake) {
              logs_.WatchEndMarker(id, std::move(wake));
            },
        .undelivered = [this](const std::string& id) { return logs_.HasUndelivered(id); },
        .stop = &stop_};
  }
  // Waits until n posts were taken (a real-time safety net only).
  bool WaitTaken(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return taken_.size() >= n; });
  }
  std::vector<TimePoint> taken() {
    std::lock_guard lock(mu_);
    return taken_;
  }

  std::atomic<bool> refuse_{false};
  CancellationSignal stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TimePoint> taken_;  // guarded by mu_
  LogBufferManager logs_{[this](const std::string&, std::string&, std::size_t) {
    if (refuse_) return PostResult::kNotTaken;
    std::lock_guard lock(mu_);
    taken_.push_back(clock_.Now());
    cv_.notify_all();
    return PostResult::kDone;
  }};
  ExecutionSet pipeline_tasks_;  // last: joins the flushers while the rest still exists
};

// The end-marked entry is posted at once, while the body still runs (cleaning
// up), not at the next tick.
TEST_F(PipelineFrameTest, EndMarkedEntryIsPostedAtOnce) {
  const TimePoint t0 = clock_.Now();
  bool postedBeforeBodyEnded = false;
  RunInExecutionFrame(
      "frame-end",
      [&](const std::shared_ptr<CancellationSignal>&) {
        ASSERT_TRUE(clock_.WaitForWaiters(1));
        logs_.addLog("frame-end", "line", false);
        logs_.addLog("frame-end", "done", true);
        postedBeforeBodyEnded = WaitTaken(1);
      },
      PipelineDeps());
  EXPECT_TRUE(postedBeforeBodyEnded);
  EXPECT_EQ(taken().front(), t0) << "no tick was needed";
}

// Lines the server did not take keep the flusher going after the frame ended,
// one try per tick period, until they are delivered; the stop signal ends that
// after one last try. The stop case goes last: it leaves its lines undelivered.
TEST_F(PipelineFrameTest, UndeliveredLinesOutliveTheFrameUntilDeliveredOrStopped) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    const std::string id = stop ? "frame-stop" : "frame-late";
    refuse_ = true;
    RunInExecutionFrame(
        id, [&](const std::shared_ptr<CancellationSignal>&) { logs_.addLog(id, "done", true); },
        PipelineDeps());
    for (int i = 0; i < 3; ++i) {  // the flusher waits a period between tries
      ASSERT_TRUE(clock_.WaitForWaiters(1));
      clock_.Advance(1s);
    }
    ASSERT_TRUE(clock_.WaitForWaiters(1));
    EXPECT_TRUE(logs_.HasUndelivered(id));
    const std::size_t before = taken().size();
    if (stop) {
      // One last try, still refused; then the flusher ends, or the fixture's
      // join at the end of the test would hang.
      stop_.Raise();
    } else {
      refuse_ = false;
      clock_.Advance(1s);
      ASSERT_TRUE(WaitTaken(before + 1));
      EXPECT_FALSE(logs_.HasUndelivered(id));
    }
  }
}

TEST(ExecutionManagerTest, ConcurrentAddAndRemove) {
  ExecutionManager registry;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &registry] {
      for (int i = 0; i < 200; ++i) {
        const std::string id = "concurrent-" + std::to_string(t) + "-" + std::to_string(i);
        registry.AddExecution(id);
        registry.RemoveExecution(id);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(registry.IsActive("concurrent-0-0"));
}

}  // namespace
}  // namespace brindle

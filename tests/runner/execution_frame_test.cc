// The execution frame: registry, teardown order, final flush, and the ticker,
// on a fake clock so every tick is the test's own doing.
#include "runner/execution_frame.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runner/execution_set.h"
#include "server/log_pipeline.h"
#include "support/fake_clock.h"
#include "support/fake_log_sink.h"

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

// Records each outcome an execution's log closed with.
class OutcomeRecorder : public job::OutcomeObserver {
 public:
  void ExecutionClosed(const std::string& id, job::Outcome outcome) override {
    std::lock_guard lock(mu_);
    closed_.emplace_back(id, outcome);
  }
  std::vector<std::pair<std::string, job::Outcome>> closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, job::Outcome>> closed_;
};

class ExecutionFrameTest : public ::testing::Test {
 protected:
  // A frame whose flushes go through `flush` (the probe's, usually).
  FrameDeps Deps(testing::FakeLogSink& sink, std::function<void(const std::string&)> flush) {
    sink.on_flush = std::move(flush);
    return FrameDeps{registry_, tasks_, clock_, 1s, sink, &outcomes_};
  }
  FrameDeps Deps(std::function<void(const std::string&)> flush) {
    return Deps(sink_, std::move(flush));
  }

  FakeClock clock_;
  ExecutionManager registry_;
  testing::FakeLogSink sink_;
  testing::FakeLogSink other_sink_;  // a second execution's
  OutcomeRecorder outcomes_;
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
  job::ExecutionCancel cancel;
  RunInExecutionFrame(id, cancel, Deps(probe_.Fn()), [&](job::ExecutionLog&) {
    activeInBody = registry_.IsActive(id);
    // The body's own release runs before the ticker stops and the final flush.
    Release r{[&] {
      raisedAtRelease = !probe_.starts().empty();
      activeAtRelease = registry_.IsActive(id);
      probe_.ExpectFinal();
    }};
  });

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
  job::ExecutionCancel cancel;
  std::thread body([&] {
    RunInExecutionFrame("frame-ticks", cancel, Deps(probe_.Fn()),
                        [&](job::ExecutionLog&) { bodyMayEnd.get_future().wait(); });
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
  job::ExecutionCancel cancel;
  std::thread body([&] {
    RunInExecutionFrame("frame-slow", cancel, Deps(probe_.Fn()),
                        [&](job::ExecutionLog&) { bodyMayEnd.get_future().wait(); });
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

// The refusal is an entry of its own, sent at once and not end-marked: the
// server must not read it as the end of the running execution's log, whose
// own end-marked entry still gets its immediate flush.
TEST_F(ExecutionFrameTest, AnIdAlreadyActiveIsRefusedAndTheRunningOneKeepsItsEntry) {
  const std::string id = "frame \"same\" id";
  testing::FakeLogSink& firstSink = other_sink_;
  std::promise<void> firstInside, firstMayEnd;
  job::ExecutionCancel firstCancel;
  std::thread first([&] {
    RunInExecutionFrame(id, firstCancel, Deps(firstSink, [](const std::string&) {}),
                        [&](job::ExecutionLog& log) {
                          firstInside.set_value();
                          firstMayEnd.get_future().wait();
                          log.Close(job::Outcome::kSucceeded, "first done");
                        });
  });
  firstInside.get_future().wait();

  bool secondBodyRan = false;
  job::ExecutionCancel secondCancel;
  RunInExecutionFrame(id, secondCancel, Deps([](const std::string&) {}),
                      [&](job::ExecutionLog&) { secondBodyRan = true; });
  EXPECT_FALSE(secondBodyRan);
  EXPECT_TRUE(registry_.IsActive(id)) << "the running execution keeps its registry entry";
  EXPECT_EQ(sink_.entries(),
            (std::vector<std::string>{
                id + ": Execution ID \"frame \\\"same\\\" id\" is already running"}));
  EXPECT_EQ(sink_.flushes(), (std::vector<std::string>{id})) << "the refusal is sent at once";

  firstMayEnd.set_value();
  first.join();
  EXPECT_FALSE(registry_.IsActive(id));
  EXPECT_EQ(outcomes_.closed(), (std::vector<std::pair<std::string, job::Outcome>>{
                                    {id, job::Outcome::kRefused}, {id, job::Outcome::kSucceeded}}));
  // Once the first has ended, the ID may run again.
  bool thirdBodyRan = false;
  job::ExecutionCancel thirdCancel;
  RunInExecutionFrame(id, thirdCancel, Deps([](const std::string&) {}),
                      [&](job::ExecutionLog&) { thirdBodyRan = true; });
  EXPECT_TRUE(thirdBodyRan);
}

// The log closes once: with the executor's end-marked entry and its outcome,
// or, when a cancel came first, with the cancel entry once the body returns.
TEST_F(ExecutionFrameTest, TheLogClosesOnceWithItsOutcome) {
  struct Case {
    const char* what;
    std::optional<job::Outcome> cancel;  // cancelled before the body closes the log
    bool close;                          // the body closes the log
    std::vector<std::string> entries;
    std::vector<job::Outcome> outcomes;
  } cases[] = {
      {"closed by the executor",
       std::nullopt,
       true,
       {"c: line", "c: Script execution failed: exit status 3 [end]"},
       {job::Outcome::kFailed}},
      {"a cancel first: the cancel entry closes it",
       job::Outcome::kCancelled,
       true,
       {"c: line", "c: Execution cancelled: stop [end]"},
       {job::Outcome::kCancelled}},
      {"timed out",
       job::Outcome::kTimedOut,
       false,
       {"c: line", "c: Execution cancelled: stop [end]"},
       {job::Outcome::kTimedOut}},
      {"never closed, never cancelled", std::nullopt, false, {"c: line"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeLogSink sink;
    OutcomeRecorder outcomes;
    std::vector<std::string> entries;
    {
      ExecutionSet tasks;  // joins the flusher before the sink goes
      job::ExecutionCancel cancel;
      bool closedAgain = false;
      RunInExecutionFrame("c", cancel, FrameDeps{registry_, tasks, clock_, 1s, sink, &outcomes},
                          [&](job::ExecutionLog& log) {
                            log.Add("line");
                            if (c.cancel) cancel.Cancel("stop", *c.cancel);
                            if (!c.close) return;
                            log.Close(job::Outcome::kFailed,
                                      "Script execution failed: exit status 3");
                            closedAgain = log.Close(job::Outcome::kSucceeded, "again");
                          });
      EXPECT_FALSE(closedAgain);
    }
    EXPECT_EQ(sink.entries(), c.entries);
    std::vector<job::Outcome> got;
    for (const auto& [id, outcome] : outcomes.closed()) got.push_back(outcome);
    EXPECT_EQ(got, c.outcomes);
  }
}

// Owns no thread: every start fails.
class NoThreads : public TaskOwner {
 public:
  Error Spawn(std::function<void()>) override { return Error("Resource temporarily unavailable"); }
};

TEST_F(ExecutionFrameTest, WithoutAFlusherThreadTheFinalFlushRunsOnTheCallingThread) {
  NoThreads none;
  std::vector<std::string> events;
  sink_.on_flush = [&](const std::string& id) {
    events.push_back("flush " + id + (registry_.IsActive(id) ? " active" : ""));
  };
  job::ExecutionCancel cancel;
  RunInExecutionFrame("frame-no-flusher", cancel, FrameDeps{registry_, none, clock_, 1s, sink_},
                      [&](job::ExecutionLog&) {
                        struct Release {
                          std::vector<std::string>& events;
                          ~Release() { events.push_back("release"); }
                        } release{events};
                        events.push_back("body");
                      });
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
    return FrameDeps{.registry = registry_,
                     .tasks = pipeline_tasks_,
                     .clock = clock_,
                     .tick_period = 1s,
                     .logs = logs_,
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
  job::ExecutionCancel cancel;
  RunInExecutionFrame("frame-end", cancel, PipelineDeps(), [&](job::ExecutionLog& log) {
    ASSERT_TRUE(clock_.WaitForWaiters(1));
    log.Add("line");
    log.Close(job::Outcome::kSucceeded, "done");
    postedBeforeBodyEnded = WaitTaken(1);
  });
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
    job::ExecutionCancel cancel;
    RunInExecutionFrame(id, cancel, PipelineDeps(), [&](job::ExecutionLog& log) {
      log.Close(job::Outcome::kSucceeded, "done");
    });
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
      pipeline_tasks_.WaitForThreads();  // the flusher ends once its lines are delivered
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

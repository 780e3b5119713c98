// The runner loop's own logic on a fake clock: one fetch per interval, a record
// per outcome, every job dispatched without waiting for it, and a stop request
// that ends the wait.
#include "runner/runner_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "runner/execution_set.h"
#include "server/server_test_util.h"
#include "support/fake_clock.h"
#include "support/run_binary.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::FakeClock;

// Fetch answers the test queues up; an empty queue means "no job". A hook, if
// set, runs inside each fetch.
class ScriptedServer : public JobSource {
 public:
  std::function<void()> during_fetch;

  void Queue(Result<Job> answer) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(answer));
  }
  Result<Job> FetchJob(const CancellationSignal&) override {
    if (during_fetch) during_fetch();
    std::lock_guard lock(mu_);
    ++fetches_;
    if (answers_.empty()) return Error("No Jobs available.");
    Result<Job> next = std::move(answers_.front());
    answers_.pop_front();
    return next;
  }
  int fetches() {
    std::lock_guard lock(mu_);
    return fetches_;
  }

 private:
  std::mutex mu_;
  std::deque<Result<Job>> answers_;
  int fetches_ = 0;
};

// Each job goes to the test's function.
class Dispatcher : public JobDispatcher {
 public:
  explicit Dispatcher(std::function<Error(Job)> fn) : fn_(std::move(fn)) {}
  Error Dispatch(Job job) override { return fn_(std::move(job)); }

 private:
  std::function<Error(Job)> fn_;
};

Job JobNamed(const std::string& id) {
  Job job;
  job.ID = id;
  return job;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(testing::MaskTimestamps(text));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class RunnerLoopTest : public ::testing::Test {
 protected:
  RunnerLoop MakeLoop(std::function<Error(Job)> dispatch, LoopCapacity capacity = {}) {
    dispatcher_.emplace(std::move(dispatch));
    return RunnerLoop(server_, *dispatcher_, clock_, 5s, stop_, capacity);
  }

  std::optional<Dispatcher> dispatcher_;
  FakeClock clock_;
  CancellationSignal stop_;
  ScriptedServer server_;
  ConsoleCapture console_;
};

TEST_F(RunnerLoopTest, StepRecordsEachOutcome) {
  std::vector<std::string> dispatched;
  RunnerLoop loop = MakeLoop([&](Job job) -> Error {
    dispatched.push_back(job.ID);
    return job.ID == "refused" ? Error("Resource temporarily unavailable") : Error();
  });
  server_.Queue(Error("unexpected status code: 500"));
  server_.Queue(JobNamed("job-1"));
  server_.Queue(JobNamed("refused"));
  for (int i = 0; i < 4; ++i) loop.Step();
  EXPECT_EQ(dispatched, (std::vector<std::string>{"job-1", "refused"}));
  EXPECT_EQ(Lines(console_.err()),
            (std::vector<std::string>{
                "TS INFO Fetching job failed error=\"unexpected status code: 500\"",
                "TS INFO Executing job: JobId=job-1",
                "TS INFO Executing job: JobId=refused",
                "TS ERROR Failed to start job JobId=refused error=\"Resource temporarily "
                "unavailable\"",
                "TS INFO Fetching job failed error=\"No Jobs available.\"",
            }));
  EXPECT_EQ(console_.out(), "");
}

// One fetch per interval, counted from the end of each pass; jobs run on while
// later ones start; a stop request ends the wait at once.
TEST_F(RunnerLoopTest, OneFetchPerIntervalJobsOverlapAndStopEndsTheWait) {
  ExecutionSet executions;
  std::promise<void> jobsMayEnd;
  std::shared_future<void> release = jobsMayEnd.get_future().share();
  RunnerLoop loop = MakeLoop([&](Job job) {
    return executions.Start([release](job::ExecutionCancel&) { release.wait(); });
  });
  server_.Queue(JobNamed("job-1"));
  server_.Queue(JobNamed("job-2"));
  std::thread runner([&] { loop.Run(); });

  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(server_.fetches(), 1);
  EXPECT_EQ(executions.Running(), 1u);
  clock_.Advance(4999ms);
  EXPECT_EQ(server_.fetches(), 1) << "no fetch before the interval has passed";
  clock_.Advance(1ms);
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(server_.fetches(), 2);
  EXPECT_EQ(executions.Running(), 2u) << "the first job still runs while the second starts";
  clock_.Advance(5s);
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(server_.fetches(), 3);

  stop_.Raise();
  runner.join();
  EXPECT_EQ(server_.fetches(), 3) << "the stop ends the wait, not another pass";
  jobsMayEnd.set_value();
  const std::vector<std::string> lines = Lines(console_.err());
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "TS INFO Executing job: JobId=job-1",
                       "TS INFO Executing job: JobId=job-2",
                       "TS INFO Fetching job failed error=\"No Jobs available.\"",
                   }));
}

// The heartbeat beats after each pass and, during the interval's wait, at
// least once per period; the fetches keep their own interval.
TEST_F(RunnerLoopTest, HeartbeatBeatsAfterEachPassAndDuringTheWait) {
  std::atomic<int> beats{0};
  std::atomic<int> fetchesAtBeat{0};
  RunnerLoop::Heartbeat heartbeat;
  heartbeat.beat = [&] {
    ++beats;
    fetchesAtBeat = server_.fetches();
  };
  heartbeat.period = 2s;
  Dispatcher none([](Job) { return Error(); });
  RunnerLoop loop(server_, none, clock_, 5s, stop_, {}, heartbeat);
  std::thread runner([&] { loop.Run(); });

  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(beats, 1) << "after the first pass";
  EXPECT_EQ(fetchesAtBeat, 1);
  clock_.Advance(2s);
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(beats, 2);
  clock_.Advance(2s);
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(beats, 3);
  EXPECT_EQ(server_.fetches(), 1);
  // The interval's end comes before the next period's: a pass, then its beat.
  clock_.Advance(1s);
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(server_.fetches(), 2);
  EXPECT_EQ(beats, 4);
  EXPECT_EQ(fetchesAtBeat, 2);

  stop_.Raise();
  runner.join();
  EXPECT_EQ(beats, 4) << "the stop ends the wait without a beat";
}

// Waits (polling; the bound only ends a failing test) until the captured
// standard error holds `text` `times` times.
void WaitForRecords(const ConsoleCapture& console, const std::string& text, std::size_t times) {
  for (int i = 0; i < 60'000; ++i) {
    const std::string err = console.err();
    std::size_t found = 0;
    for (auto at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++found;
    if (found >= times) return;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "no " << times << " x " << text << " in\n" << console.err();
}

// At the limit the loop sends no fetch and logs once; it waits for an execution
// to end, then goes on with its interval. A stop ends the wait for room.
TEST_F(RunnerLoopTest, AtTheConcurrencyLimitNoFetchUntilOneEnds) {
  ExecutionSet executions;
  std::promise<void> firstMayEnd, secondMayEnd;
  std::deque<std::shared_future<void>> releases{firstMayEnd.get_future().share(),
                                                secondMayEnd.get_future().share()};
  // Stopped through the set's own signal, which its wait for room watches.
  Dispatcher dispatcher([&](Job) {
    std::shared_future<void> release = releases.front();
    releases.pop_front();
    return executions.Start([release](job::ExecutionCancel&) { release.wait(); });
  });
  RunnerLoop loop(server_, dispatcher, clock_, 5s, executions.stop_signal(),
                  LoopCapacity{.max = 1, .executions = &executions});
  server_.Queue(JobNamed("job-1"));
  server_.Queue(JobNamed("job-2"));
  const std::string limit =
      "INFO Concurrent job limit reached, waiting for a job to end "
      "max_concurrent_jobs=1";
  std::thread runner([&] { loop.Run(); });

  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(server_.fetches(), 1);
  clock_.Advance(5s);
  WaitForRecords(console_, limit, 1);
  EXPECT_EQ(clock_.Waiters(), 0u) << "waiting for room, not for time";
  EXPECT_EQ(server_.fetches(), 1) << "no fetch while at the limit";

  firstMayEnd.set_value();
  ASSERT_TRUE(clock_.WaitForWaiters(1)) << "room: the interval comes first";
  EXPECT_EQ(server_.fetches(), 1);
  clock_.Advance(5s);
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(server_.fetches(), 2);
  clock_.Advance(5s);
  WaitForRecords(console_, limit, 2);

  executions.RequestStop();
  runner.join();
  secondMayEnd.set_value();
  EXPECT_EQ(server_.fetches(), 2);
  EXPECT_EQ(Lines(console_.err()), (std::vector<std::string>{
                                       "TS INFO Executing job: JobId=job-1",
                                       "TS " + limit,
                                       "TS INFO Executing job: JobId=job-2",
                                       "TS " + limit,
                                   }));
}

// A job budget: the loop ends as soon as that many jobs came, a refused one
// included, with no fetch beyond it and no wait for the interval.
TEST_F(RunnerLoopTest, AJobBudgetEndsTheLoopWithoutFetchingBeyondIt) {
  ExecutionSet executions;
  int dispatched = 0;
  Dispatcher dispatcher([&](Job job) {
    ++dispatched;
    return job.ID == "refused" ? Error("no thread") : Error();
  });
  for (const char* id : {"refused", "job-2", "job-3"}) server_.Queue(JobNamed(id));
  RunnerLoop loop(server_, dispatcher, clock_, 5s, stop_,
                  LoopCapacity{.max_jobs = 2, .executions = &executions});
  std::promise<LoopEnd> end;
  std::thread runner([&] { end.set_value(loop.Run()); });
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  clock_.Advance(5s);
  EXPECT_EQ(end.get_future().get(), LoopEnd::kMaxJobs);
  runner.join();
  EXPECT_EQ(server_.fetches(), 2);
  EXPECT_EQ(dispatched, 2);
}

// An idle limit: with nothing running the loop ends once the limit has passed
// since it started or since the last job came or ended, waking inside the
// interval for it; never while a job runs.
TEST_F(RunnerLoopTest, AnIdleLimitEndsTheLoopOnlyWhenNothingRuns) {
  ExecutionSet executions(nullptr, &clock_);
  std::promise<void> jobMayEnd;
  std::shared_future<void> release = jobMayEnd.get_future().share();
  Dispatcher dispatcher(
      [&](Job) { return executions.Start([release](job::ExecutionCancel&) { release.wait(); }); });
  server_.Queue(JobNamed("job-1"));
  RunnerLoop loop(server_, dispatcher, clock_, 5s, stop_,
                  LoopCapacity{.idle_timeout = 2s, .executions = &executions});
  std::promise<LoopEnd> end;
  std::future<LoopEnd> ended = end.get_future();
  std::thread runner([&] { end.set_value(loop.Run()); });

  ASSERT_TRUE(clock_.WaitForWaiters(1));  // the job runs: the wait is the interval's
  clock_.Advance(4s);
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout) << "not while a job runs";
  const auto jobEnd = clock_.Now();
  jobMayEnd.set_value();
  while (executions.Running() > 0) std::this_thread::yield();
  clock_.Advance(1s);  // the interval's end: a pass that finds no job
  ASSERT_TRUE(clock_.WaitForWaiters(1));
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout) << "idle for 1s only";
  clock_.Advance(jobEnd + 2s - clock_.Now());
  EXPECT_EQ(ended.get(), LoopEnd::kIdle);
  runner.join();
  EXPECT_EQ(server_.fetches(), 2) << "the idle limit fell due inside the second interval";
}

// A fetch that returns after the stop was abandoned: nothing is logged or started.
TEST_F(RunnerLoopTest, AFetchEndingAfterTheStopStartsNothing) {
  bool dispatched = false;
  server_.Queue(JobNamed("job-1"));
  server_.during_fetch = [this] { stop_.Raise(); };  // the stop arrives while it is in flight
  Dispatcher dispatcher([&](Job) {
    dispatched = true;
    return Error();
  });
  RunnerLoop loop(server_, dispatcher, clock_, 5s, stop_);
  loop.Run();
  EXPECT_FALSE(dispatched);
  EXPECT_EQ(console_.err(), "");
}

}  // namespace
}  // namespace brindle

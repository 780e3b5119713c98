// The fetch loop of start-runner: each pass fetches one job and, when one came,
// dispatches it as an execution of its own without waiting for it; then the loop
// waits the interval. The wait is measured from the end of the pass's handling,
// on the given clock, and a stop request cuts it short and ends the loop; without
// one the loop runs for ever.
//
// With a concurrency limit, a pass that finds that many executions running sends
// no fetch: it logs an INFO record (once each time the limit is reached), waits
// until one ends, and the loop goes on with its interval.
//
// Step() is one pass without the wait, for tests and for Run().
//
// With a job budget the loop ends once that many jobs came (a job that could not
// be started counts too), and fetches nothing beyond it. With an idle limit it
// ends once no execution has run and no job has come for that long (measured
// from the loop's start, the last job that came and the last execution's end);
// the wait between passes wakes for it.
//
// An optional heartbeat tells the world that the loop is alive (the service
// manager's status line and watchdog): it beats after every pass and, when it has
// a period, during the wait at least that often.
//
// Threads: Step and Run run on the command's own task; the stop signal may be
// raised from any thread.
#pragma once

#include <cstddef>
#include <functional>

#include "net/job.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/error.h"

namespace brindle {

struct LoopHeartbeat {
  std::function<void()> beat;                       // empty: no heartbeat
  Clock::Duration period = Clock::Duration::max();  // max: after each pass only
};

// Where the loop's jobs come from: the job server's fetch in the program.
class JobSource {
 public:
  virtual ~JobSource() = default;
  // One fetch; `stop` abandons it.
  virtual Result<Job> FetchJob(const CancellationSignal& stop) = 0;
};

// Where the loop's jobs go: each starts as an execution of its own.
class JobDispatcher {
 public:
  virtual ~JobDispatcher() = default;
  // An error when the job could not be started.
  virtual Error Dispatch(Job job) = 0;
};

// The running executions as the loop's limits see them.
class RunningExecutions {
 public:
  virtual ~RunningExecutions() = default;
  virtual std::size_t Running() const = 0;
  // Blocks until fewer than `max` run or the stop signal is raised; returns
  // whether it was raised.
  virtual bool WaitForRoom(std::size_t max) const = 0;
  // When the last execution ended (the clock's epoch when none has).
  virtual Clock::TimePoint LastEnded() const = 0;
};

// The loop's limits; each is off at 0.
struct LoopCapacity {
  std::size_t max = 0;       // executions at once
  std::size_t max_jobs = 0;  // jobs in all
  Clock::Duration idle_timeout = Clock::Duration::zero();
  const RunningExecutions* executions = nullptr;  // set when max or idle_timeout is
};

// Why the loop ended.
enum class LoopEnd { kStopped, kMaxJobs, kIdle };

class RunnerLoop {
 public:
  using Capacity = LoopCapacity;
  using Heartbeat = LoopHeartbeat;

  // Every referent must outlive the loop.
  RunnerLoop(JobSource& source, JobDispatcher& dispatcher, const Clock& clock,
             Clock::Duration interval, const CancellationSignal& stop, Capacity capacity = {},
             Heartbeat heartbeat = {});

  // One fetch; dispatches the job if one came. Logs the outcome as INFO records
  // ("Fetching job failed", "Executing job:"), and an ERROR record when the job
  // could not be started. A fetch that fails once the stop signal is raised (it
  // was abandoned) logs nothing, and a job it brought is not started.
  void Step();
  // Step, then wait the interval, until the stop signal is raised or a limit
  // ends the loop.
  LoopEnd Run();

 private:
  enum class Wait { kDone, kStopped, kIdle };
  // The interval's wait, with beats, cut short by the stop and the idle limit.
  Wait WaitInterval();
  // When the idle limit falls due; max when it does not apply now.
  Clock::TimePoint IdleDeadline() const;
  bool JobsTaken() const { return capacity_.max_jobs > 0 && taken_ >= capacity_.max_jobs; }
  void Beat() const;

  JobSource& source_;
  JobDispatcher& dispatcher_;
  const Clock& clock_;
  const Clock::Duration interval_;
  const CancellationSignal& stop_;
  Heartbeat heartbeat_;  // fixed after construction
  const Capacity capacity_;
  std::size_t taken_ = 0;         // jobs that came
  Clock::TimePoint last_job_at_;  // when the last one came, or the loop started
};

}  // namespace brindle

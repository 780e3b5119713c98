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
// An optional heartbeat tells the world that the loop is alive (the service
// manager's status line and watchdog): it beats after every pass and, when it has
// a period, during the wait at least that often.
//
// Threads: Step and Run run on the command's own task; the stop signal may be
// raised from any thread.
#pragma once

#include <functional>

#include <cstddef>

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

// The running executions as the concurrency limit sees them.
class ExecutionCapacity {
 public:
  virtual ~ExecutionCapacity() = default;
  virtual std::size_t Running() const = 0;
  // Blocks until fewer than `max` run or the stop signal is raised; returns
  // whether it was raised.
  virtual bool WaitForRoom(std::size_t max) const = 0;
};

// The concurrency limit.
struct LoopCapacity {
  std::size_t max = 0;                            // 0: no limit
  const ExecutionCapacity* executions = nullptr;  // set when max > 0
};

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
  // Step, then wait the interval, until the stop signal is raised.
  void Run();

 private:
  // The interval's wait, with beats; true when the stop signal cut it short.
  bool WaitInterval();
  void Beat() const;

  JobSource& source_;
  JobDispatcher& dispatcher_;
  const Clock& clock_;
  const Clock::Duration interval_;
  const CancellationSignal& stop_;
  Heartbeat heartbeat_;  // fixed after construction
  const Capacity capacity_;
};

}  // namespace brindle

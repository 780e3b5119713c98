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

// The concurrency limit as the loop sees it.
struct LoopCapacity {
  std::size_t max = 0;  // 0: no limit
  std::function<std::size_t()> running;
  // Blocks until fewer than `max` run or the stop signal is raised; returns
  // whether it was raised.
  std::function<bool()> wait_for_room;
};

class RunnerLoop {
 public:
  using Capacity = LoopCapacity;
  using Fetch = std::function<Result<Job>()>;
  // Starts the job as an execution; an error when it could not be started.
  using Dispatch = std::function<Error(Job job)>;
  using Heartbeat = LoopHeartbeat;

  // The clock and the stop signal must outlive the loop.
  RunnerLoop(Fetch fetch, Dispatch dispatch, const Clock& clock, Clock::Duration interval,
             const CancellationSignal& stop, Capacity capacity = {}, Heartbeat heartbeat = {});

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

  const Fetch fetch_;
  const Dispatch dispatch_;
  const Clock& clock_;
  const Clock::Duration interval_;
  const CancellationSignal& stop_;
  Heartbeat heartbeat_;  // fixed after construction
  const Capacity capacity_;
};

}  // namespace brindle

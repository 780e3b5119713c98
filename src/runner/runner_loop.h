// The fetch loop of start-runner: each pass fetches one job and, when one came,
// dispatches it as an execution of its own without waiting for it; then the loop
// waits the interval. The wait is measured from the end of the pass's handling,
// on the given clock, and a stop request cuts it short and ends the loop; without
// one the loop runs for ever.
//
// Step() is one pass without the wait, for tests and for Run().
//
// Threads: Step and Run run on the command's own task; the stop signal may be
// raised from any thread.
#pragma once

#include <functional>

#include "net/job.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/error.h"

namespace brindle {

class RunnerLoop {
 public:
  using Fetch = std::function<Result<Job>()>;
  // Starts the job as an execution; an error when it could not be started.
  using Dispatch = std::function<Error(Job job)>;

  // The clock and the stop signal must outlive the loop.
  RunnerLoop(Fetch fetch, Dispatch dispatch, const Clock& clock, Clock::Duration interval,
             const CancellationSignal& stop);

  // One fetch; dispatches the job if one came. Logs the outcome as INFO records
  // ("Fetching job failed", "Executing job:"), and an ERROR record when the job
  // could not be started.
  void Step();
  // Step, then wait the interval, until the stop signal is raised.
  void Run();

 private:
  const Fetch fetch_;
  const Dispatch dispatch_;
  const Clock& clock_;
  const Clock::Duration interval_;
  const CancellationSignal& stop_;
};

}  // namespace brindle

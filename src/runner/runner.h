// The runner: the fetch loop, the dispatch of each job as an execution of its
// own, the interrupts, and the stop. start-runner wires one up (cmd/); tests run
// one in-process on a fake clock with a fake job source and handler.
//
// Each job runs on a thread of the runtime's execution set, inside its
// execution frame (runner/execution_frame.h), through the handler's Run, with
// the job's time limit when one is set. A stop ends the fetch loop; running
// executions then get the shutdown timeout to end, what still runs is
// cancelled, and Run returns once every execution has returned. The job budget
// (max_jobs) and the idle limit end the loop too: then Run waits for every
// execution to end and its log to be sent, and says why the runner is done.
//
// Threads: Run on the command's main flow; Interrupt from any thread (the
// interrupt watch's). The handler, the source and the runtime must outlive the
// runner's executions, which the runtime's execution set joins.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "job/handler.h"
#include "runner/execution_set.h"
#include "runner/runner_loop.h"
#include "runner/runtime.h"

namespace brindle {

struct RunnerOptions {
  Clock::Duration fetch_interval = std::chrono::seconds(5);
  // How long running executions may go on after a stop; then they are cancelled.
  std::chrono::seconds shutdown_timeout{0};
  std::chrono::seconds job_timeout{0};   // 0: none
  std::size_t max_concurrent_jobs = 0;   // 0: no limit
  std::size_t max_jobs = 0;              // 0: no limit
  job::OutputRules output;               // the log limit and masking
  std::chrono::seconds idle_timeout{0};  // 0: none
  LoopHeartbeat heartbeat;
  // Optional. Called once the loop has ended, before the drain (the service
  // manager hears that the runner is stopping).
  std::function<void()> stopping;
};

// Why a stop cancels what still runs.
inline constexpr const char* kStopReason = "runner is stopping";

// Runs one job to its end on the calling thread, inside its execution frame:
// what each execution thread of the runner does. `outcomes` (may be null)
// learns how it ended; `rules` shape what of its output reaches the server.
void RunJob(Runtime& runtime, job::JobHandler& handler, const Job& job,
            job::ExecutionCancel& cancel, job::OutcomeObserver* outcomes,
            const job::OutputRules& rules = {});

// The job server's fetch as the loop's source: the runner's ID and the server
// URL read at start, and each result reported to the metrics.
class ServerJobSource final : public JobSource {
 public:
  ServerJobSource(Runtime& runtime, std::string runnerId, std::string serverURL)
      : runtime_(runtime), runner_id_(std::move(runnerId)), server_url_(std::move(serverURL)) {}
  Result<Job> FetchJob(const CancellationSignal& stop) override;

 private:
  Runtime& runtime_;
  const std::string runner_id_;
  const std::string server_url_;
};

class Runner final : private JobDispatcher {
 public:
  Runner(Runtime& runtime, JobSource& source, job::JobHandler& handler, RunnerOptions options);

  // The fetch loop until a stop or a limit ends it; then the drain (see the
  // file comment).
  void Run();
  // What the n-th interrupt does: the first stops the loop, a later one
  // cancels every execution at once.
  void Interrupt(int count);

 private:
  Error Dispatch(Job job) override;

  Runtime& runtime_;
  JobSource& source_;
  job::JobHandler& handler_;
  const RunnerOptions options_;
  const std::optional<ExecutionSet::TimeLimit> job_limit_;
};

}  // namespace brindle

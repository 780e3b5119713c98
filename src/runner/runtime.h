// The runtime of one command invocation: every component a command works with,
// made once by the command layer and wired here, in one visible place.
//
// It holds the settings store (the process-wide one, handed in), the clock, the
// time and size limits, the HTTP client, the job-server client, the metrics (and
// their endpoint, when one serves), the log buffer manager (logBufferManager), the
// registry of active executions (executionManager) and the execution set that
// owns the executions' threads. The job handler, with what only it uses (the
// engine client and logChan, or the register of live jobs' processes), is made by
// start-runner (runner/handlers.h). Components get what they need from here
// through their constructors or parameters; nothing reaches them through a
// global.
//
// Threads: the accessors are safe from any thread. The destructor first waits
// for every execution (the execution set joins its threads), so no thread
// outlives what it uses.
#pragma once

#include "config/store.h"
#include "job/limits.h"
#include "net/http_client.h"
#include "runner/execution_frame.h"
#include "runner/execution_set.h"
#include "server/log_pipeline.h"
#include "server/server_api.h"
#include "service/metrics.h"
#include "util/clock.h"
#include "util/error.h"

namespace brindle {

struct RuntimeOptions {
  TimeLimits limits;
  SizeLimits sizes;
  const Clock* clock = nullptr;  // nullptr: the machine's steady clock; else must outlive
  ExecutionSet::ThreadStarter thread_starter;  // empty: real threads
};

class Runtime {
 public:
  explicit Runtime(ConfigStore& settings, RuntimeOptions options = {});
  // Members go in reverse order: the execution set joins every execution first.
  // The stop signal is raised first, so a flusher still retrying undelivered lines makes
  // one last try and ends instead of holding the exit for minutes; whoever wants
  // them delivered waits before (LogBufferManager::HasUndelivered).
  ~Runtime() { executions_.RequestStop(); }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  ConfigStore& settings() { return settings_; }
  const Clock& clock() const { return clock_; }
  const TimeLimits& limits() const { return limits_; }
  JobServerClient& jobServer() { return job_server_; }
  service::Metrics& metrics() { return metrics_; }
  LogBufferManager& logBufferManager() { return log_buffers_; }
  ExecutionManager& executionManager() { return registry_; }
  ExecutionSet& executions() { return executions_; }
  // Stops the runner loop: its waits and a fetch in flight.
  void RequestStop() { executions_.RequestStop(); }
  const CancellationSignal& stop_signal() const { return executions_.stop_signal(); }

  const SizeLimits& sizes() const { return sizes_; }
  // What an execution frame needs; `outcomes` learns how the execution ended.
  FrameDeps frameDeps(job::OutcomeObserver* outcomes = nullptr);

 private:
  ConfigStore& settings_;
  const SteadyClock steady_clock_;
  const Clock& clock_;
  const TimeLimits limits_;
  const SizeLimits sizes_;
  const http::HttpClient http_;
  JobServerClient job_server_;
  service::Metrics metrics_;  // before the log pipeline, which reports to it
  LogBufferManager log_buffers_;
  ExecutionManager registry_;

  // Last, so it is destroyed first: its threads use everything above.
  ExecutionSet executions_;
};

}  // namespace brindle

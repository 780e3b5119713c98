// The start-runner action: settings, handler readiness, the metrics endpoint when
// one is asked for, the service manager told that the runner is ready, then the
// endless fetch loop.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "cmd/commands.h"
#include "config/settings.h"
#include "docker/readiness.h"
#include "net/http_client.h"
#include "platform/interrupts.h"
#include "platform/job_processes.h"
#include "runner/docker_job.h"
#include "runner/outcomes.h"
#include "venv/python_search.h"
#include "runner/runner_loop.h"
#include "venv/executor.h"
#include "service/metrics.h"
#include "service/metrics_module.h"
#include "service/service_manager.h"
#include "util/console.h"

namespace brindle::cmd {
namespace {

// The interval is a signed 64-bit count of nanoseconds elsewhere in the program;
// larger settings are held at the largest value that still fits.
constexpr std::int64_t kMaxFetchSeconds = INT64_MAX / 1'000'000'000;

std::chrono::seconds IntervalFromSetting(std::int64_t seconds, std::chrono::seconds fallback) {
  if (seconds <= 0) return fallback;
  return std::chrono::seconds(std::min(seconds, kMaxFetchSeconds));
}

// A runner that cannot serve its metrics still runs its jobs: the failure is an
// ERROR record, which the operator's monitoring will miss the metrics of.
void ServeMetrics(service::Metrics& metrics, const std::string& listen) {
  if (listen.empty()) return;
  Result<service::ListenAddress> address = service::ParseListenAddress(listen);
  if (!address.ok()) {
    console::Err("Failed to start the metrics endpoint", {{"error", address.error()}});
    return;
  }
  const std::string& host = address.value().host;
  if (!service::IsLoopbackHost(host)) {
    console::Warn("The metrics endpoint is reachable from other hosts and has no authentication",
                  {{"address", listen}});
  }
  if (Error err = metrics.Serve(address.value(), service::MetricsModulePath())) {
    console::Err("Failed to start the metrics endpoint", {{"error", err}});
    return;
  }
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  console::Info("Serving metrics", {{"address", shown + ":" + std::to_string(metrics.port())}});
}

// Why a graceful stop cancels what still runs.
constexpr const char* kStopReason = "runner is stopping";

}  // namespace

void RunStartRunner(Invocation& invocation) {
  Runtime& runtime = invocation.runtime;
  ConfigStore& config = runtime.settings();
  Result<settings::RunnerSettings> read = settings::ReadRunnerSettings(config);
  if (read.ok() && read.value().server_url.empty()) {
    console::Warn("Server URL is not set. Please register runner first.");
    return;
  }
  if (!read.ok()) {
    // The runner never starts on a value it would misread.
    console::Err("Invalid setting", {{"error", read.error()}});
    invocation.exit_status = 1;
    return;
  }
  const settings::RunnerSettings& service = read.value();
  const std::string& serverUrl = service.server_url;
  const std::int64_t frequency = service.fetch_frequency;
  const std::string& jobHandler = service.job_handler;
  // The password a URL may carry stays off the console, as in error texts.
  console::Info("Using server URL", {{"serverURL", http::RedactedURL(serverUrl)}});

  invocation.fetchFrequency =
      IntervalFromSetting(frequency, runtime.limits().default_fetch_interval);
  console::Info("Using fetch frequency",
                {{"frequency", console::Duration{invocation.fetchFrequency}}});

  std::shared_ptr<docker::EngineClient> dockerClient;
  if (jobHandler == "docker") {
    if (Error err = runtime.MakeEngineClient()) {
      console::Err("Failed to create Docker client", {{"error", err}});
      return;
    }
    dockerClient = runtime.engineClient();
    console::Info("Checking Docker status...");
    docker::EnsureDockerIsRunning(
        *dockerClient, runtime.clock(),
        {runtime.limits().engine_ping, runtime.limits().engine_start_wait});
    console::Info("Docker client initialized successfully");
  } else if (jobHandler == "python_venv") {
    console::Info("Using Python virtual environment as job handler");
    const std::string python = FindPythonExecutable();
    if (python.empty()) {
      console::Err("Could not find Python executable. Please install python.");
      return;
    }
    config.set(settings::kPythonExecutable, python);
    if (Error err = config.writeSettings()) {
      console::Err("Error saving config", {{"error", err}});
      return;
    }
    console::Info("Using Python executable as", {{"PythonExecutable", python}});
    // Programs a job leaves behind are handed to the runner, not to init, so the
    // job's end can find and end them (platform/job_processes.h). Where the host
    // refuses, jobs still run; only such leftovers escape.
    (void)platform::BecomeChildSubreaper();
  } else {
    console::Err("Invalid job handler specified", {{"jobHandler", jobHandler}});
    return;
  }

  console::Info("Runner is starting...");
  const std::string runnerId = config.getString(settings::kRunnerId);
  service::Metrics& metrics = runtime.metrics();
  metrics.RunnerStarted(invocation.fetchFrequency);
  ServeMetrics(metrics, service.metrics_listen);
  const service::ServiceManager manager;
  manager.Ready(metrics.StatusLine());

  const bool graceful = service.shutdown_timeout.count() > 0;
  ExecutionSet& executions = runtime.executions();
  std::optional<ExecutionSet::TimeLimit> jobLimit;
  if (service.job_timeout.count() > 0) {
    jobLimit = ExecutionSet::TimeLimit{
        service.job_timeout,
        std::string(kTimedOutReason) + console::FormatDuration(service.job_timeout)};
  }

  // Each job runs as an execution of its own; the loop never waits for it.
  std::function<void(const Job&, ExecutionCancel&)> execute;
  if (jobHandler == "docker") {
    execute = [&runtime, dockerClient](const Job& job, ExecutionCancel& cancel) {
      ExecuteScript(runtime, job.ID, job.Image, job.Dependency, job.Env_vars, job.Script,
                    dockerClient, &cancel);
    };
  } else {
    VenvOptions venv;
    // Out of the runner's process group, an interrupt typed at its terminal
    // leaves the scripts running on for the graceful stop.
    venv.own_process_group = graceful;
    venv.use_template = service.venv_template;
    execute = [&runtime, venv](const Job& job, ExecutionCancel& cancel) {
      VenvOptions options = venv;
      options.cancel = &cancel;
      ExecuteScriptInVenv(runtime, job.ID, job.Dependency, job.Env_vars, job.Script, options);
    };
  }
  // The execution's thread may outlive this function (the runtime joins it):
  // it holds copies, and references into the runtime only.
  RunnerLoop::Dispatch dispatch = [&runtime, &metrics, execute, &jobHandler, jobLimit](Job job) {
    Error err = runtime.executions().Start(
        [&metrics, execute, job = std::move(job)](ExecutionCancel& cancel) {
          const service::Metrics::Execution tracked = metrics.Track(job.ID);
          execute(job, cancel);
        },
        jobLimit);
    if (err) {
      metrics.JobRefused();
    } else {
      metrics.JobStarted(jobHandler);
    }
    return err;
  };

  // A graceful stop: the first interrupt ends the loop, a second cancels what runs.
  std::unique_ptr<platform::InterruptWatch> interrupts;
  if (graceful) {
    auto watch = platform::InterruptWatch::Start([&runtime, &executions](int count) {
      if (count == 1) {
        runtime.RequestStop();
      } else {
        executions.CancelAll(kStopReason);
      }
    });
    if (watch.ok()) {
      interrupts = std::move(watch).value();
    } else {
      console::Warn("Graceful stop is not available", {{"error", watch.error()}});
    }
  }

  RunnerLoop::Capacity capacity;
  if (service.max_concurrent_jobs > 0) {
    capacity.max = service.max_concurrent_jobs;
    capacity.running = [&executions] { return executions.Running(); };
    capacity.wait_for_room = [&executions, max = capacity.max] {
      return executions.WaitForRoom(max);
    };
  }
  const CancellationSignal& stop = runtime.stop_signal();
  RunnerLoop::Fetch fetch = [&] {
    Result<Job> fetched = runtime.jobServer().FetchJob(runnerId, serverUrl, &stop);
    // A fetch abandoned by the stop is no result of the server's.
    if (!stop.Raised())
      metrics.FetchDone(FetchResultOf(fetched), fetched.ok() ? "" : fetched.error().message());
    return fetched;
  };
  RunnerLoop::Heartbeat heartbeat;
  if (manager.active()) {
    heartbeat.beat = [&] { manager.Alive(metrics.StatusLine()); };
    if (manager.watchdog_period() > Clock::Duration::zero())
      heartbeat.period = manager.watchdog_period();
  }
  RunnerLoop loop(std::move(fetch), std::move(dispatch), runtime.clock(), invocation.fetchFrequency,
                  stop, std::move(capacity), std::move(heartbeat));
  loop.Run();
  manager.Stopping();

  // Only a graceful stop ends the loop: executions get the timeout to end, then
  // are cancelled; the watch stays until every one has returned, so a later
  // interrupt still cancels rather than ending the process mid-way.
  console::Info("Runner is stopping",
                {{"executions", static_cast<std::int64_t>(executions.Running())}});
  if (!executions.WaitForAll(service.shutdown_timeout)) executions.CancelAll(kStopReason);
  executions.WaitForAll(Clock::Duration::max());
}

}  // namespace brindle::cmd

// The start-runner action: settings, handler readiness, then the endless fetch loop.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "cmd/commands.h"
#include "docker/readiness.h"
#include "platform/interrupts.h"
#include "runner/docker_job.h"
#include "runner/python_search.h"
#include "runner/runner_loop.h"
#include "runner/venv_executor.h"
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

// Why a graceful stop cancels what still runs.
constexpr const char* kStopReason = "runner is stopping";

// The settings that make start-runner a service's main process; absent or 0
// changes nothing.
struct ServiceSettings {
  std::chrono::seconds shutdown_timeout{0};  // 0: an interrupt ends the process at once
  std::size_t max_concurrent_jobs = 0;       // 0: no limit
  std::chrono::seconds job_timeout{0};       // 0: none
};

ServiceSettings ReadServiceSettings(const ConfigStore& config) {
  auto seconds = [&](std::string_view key) {
    return IntervalFromSetting(config.getInt(key), std::chrono::seconds(0));
  };
  ServiceSettings out;
  out.shutdown_timeout = seconds("shutdown_timeout");
  out.job_timeout = seconds("job_timeout");
  out.max_concurrent_jobs =
      static_cast<std::size_t>(std::max<std::int64_t>(0, config.getInt("max_concurrent_jobs")));
  return out;
}

}  // namespace

void RunStartRunner(Invocation& invocation) {
  Runtime& runtime = invocation.runtime;
  ConfigStore& config = runtime.settings();
  const std::string serverUrl = config.getString("server-url");
  const std::int64_t frequency = config.getInt("fetch_frequency");
  const std::string jobHandler = config.getString("jobhandler");

  if (serverUrl.empty()) {
    console::Warn("Server URL is not set. Please register runner first.");
    return;
  }
  console::Info("Using server URL", {{"serverURL", serverUrl}});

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
    config.set("PythonExecutable", python);
    if (Error err = config.writeSettings()) {
      console::Err("Error saving config", {{"error", err}});
      return;
    }
    console::Info("Using Python executable as", {{"PythonExecutable", python}});
  } else {
    console::Err("Invalid job handler specified", {{"jobHandler", jobHandler}});
    return;
  }

  console::Info("Runner is starting...");
  const std::string runnerId = config.getString("runnerid");

  const ServiceSettings service = ReadServiceSettings(config);
  const bool graceful = service.shutdown_timeout.count() > 0;
  ExecutionSet& executions = runtime.executions();
  std::optional<ExecutionSet::TimeLimit> jobLimit;
  if (service.job_timeout.count() > 0) {
    jobLimit = ExecutionSet::TimeLimit{
        service.job_timeout, "timed out after " + console::FormatDuration(service.job_timeout)};
  }

  // Each job runs as an execution of its own; the loop never waits for it.
  RunnerLoop::Dispatch dispatch;
  if (jobHandler == "docker") {
    dispatch = [&runtime, &executions, dockerClient, jobLimit](Job job) {
      return executions.Start(
          [&runtime, job = std::move(job), dockerClient](ExecutionCancel& cancel) {
            ExecuteScript(runtime, job.ID, job.Image, job.Dependency, job.Env_vars, job.Script,
                          dockerClient, &cancel);
          },
          jobLimit);
    };
  } else {
    VenvOptions venv;
    venv.output_grace = runtime.limits().output_grace;
    venv.terminate_grace = runtime.limits().cancel_grace;
    // Out of the runner's process group, an interrupt typed at its terminal
    // leaves the scripts running on for the graceful stop.
    venv.own_process_group = graceful;
    dispatch = [&runtime, &executions, venv, jobLimit](Job job) {
      return executions.Start(
          [&runtime, job = std::move(job), venv](ExecutionCancel& cancel) {
            VenvOptions options = venv;
            options.cancel = &cancel;
            ExecuteScriptInVenv(runtime, job.ID, job.Dependency, job.Env_vars, job.Script, options);
          },
          jobLimit);
    };
  }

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
  RunnerLoop loop([&] { return runtime.jobServer().FetchJob(runnerId, serverUrl, &stop); },
                  std::move(dispatch), runtime.clock(), invocation.fetchFrequency, stop,
                  std::move(capacity));
  loop.Run();

  // Only a graceful stop ends the loop: executions get the timeout to end, then
  // are cancelled; the watch stays until every one has returned, so a later
  // interrupt still cancels rather than ending the process mid-way.
  console::Info("Runner is stopping",
                {{"executions", static_cast<std::int64_t>(executions.Running())}});
  if (!executions.WaitForAll(service.shutdown_timeout)) executions.CancelAll(kStopReason);
  executions.WaitForAll(Clock::Duration::max());
}

}  // namespace brindle::cmd

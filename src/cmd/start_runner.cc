// The start-runner action: settings, handler readiness, then the endless fetch loop.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "cmd/commands.h"
#include "docker/readiness.h"
#include "net/http_client.h"
#include "platform/job_processes.h"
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
    config.set("PythonExecutable", python);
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
  const std::string runnerId = config.getString("runnerid");

  // Each job runs as an execution of its own; the loop never waits for it.
  RunnerLoop::Dispatch dispatch;
  if (jobHandler == "docker") {
    dispatch = [&runtime, dockerClient](Job job) {
      return runtime.executions().Start(
          [&runtime, job = std::move(job), dockerClient](const CancellationSignal&) {
            ExecuteScript(runtime, job.ID, job.Image, job.Dependency, job.Env_vars, job.Script,
                          dockerClient);
          });
    };
  } else {
    dispatch = [&runtime](Job job) {
      return runtime.executions().Start(
          [&runtime, job = std::move(job)](const CancellationSignal&) {
            ExecuteScriptInVenv(runtime, job.ID, job.Dependency, job.Env_vars, job.Script);
          });
    };
  }
  RunnerLoop loop([&] { return runtime.jobServer().FetchJob(runnerId, serverUrl); },
                  std::move(dispatch), runtime.clock(), invocation.fetchFrequency,
                  runtime.stop_signal());
  loop.Run();
}

}  // namespace brindle::cmd

// The start-runner action: settings, handler readiness, then the endless fetch loop.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>

#include "cmd/commands.h"
#include "config/store.h"
#include "docker/docker.h"
#include "runner/docker_job.h"
#include "runner/python_search.h"
#include "runner/server_api.h"
#include "runner/venv_executor.h"
#include "util/console.h"

namespace brindle::cmd {
namespace {

// The interval is a signed 64-bit count of nanoseconds elsewhere in the program;
// larger settings are held at the largest value that still fits.
constexpr std::int64_t kMaxFetchSeconds = INT64_MAX / 1'000'000'000;

std::chrono::seconds IntervalFromSetting(std::int64_t seconds) {
  if (seconds <= 0) return std::chrono::seconds(5);
  return std::chrono::seconds(std::min(seconds, kMaxFetchSeconds));
}

// Each job runs as a task of its own; the loop never waits for it.
template <typename F>
void StartDetached(const std::string& jobId, F task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::exception& e) {
    console::Err("Failed to start job", {{"JobId", jobId}, {"error", e.what()}});
  }
}

}  // namespace

void RunStartRunner() {
  ConfigStore& config = Config();
  const std::string serverUrl = config.getString("server-url");
  const std::int64_t frequency = config.getInt("fetch_frequency");
  const std::string jobHandler = config.getString("jobhandler");

  if (serverUrl.empty()) {
    console::Warn("Server URL is not set. Please register runner first.");
    return;
  }
  console::Info("Using server URL", {{"serverURL", serverUrl}});

  fetchFrequency = IntervalFromSetting(frequency);
  console::Info("Using fetch frequency", {{"frequency", console::Duration{fetchFrequency}}});

  std::shared_ptr<docker::EngineClient> dockerClient;
  if (jobHandler == "docker") {
    auto client = docker::NewClientFromEnv();
    if (!client.ok()) {
      console::Err("Failed to create Docker client", {{"error", client.error()}});
      return;
    }
    dockerClient = client.value();
    console::Info("Checking Docker status...");
    docker::EnsureDockerIsRunning();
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

  for (;;) {
    Result<Job> fetched = FetchJob(runnerId, serverUrl);
    if (!fetched.ok()) {
      console::Info("Fetching job failed", {{"error", fetched.error()}});
      std::this_thread::sleep_for(fetchFrequency);
      continue;
    }
    Job job = std::move(fetched).value();
    console::Info("Executing job:", {{"JobId", job.ID}});
    const std::string id = job.ID;
    if (jobHandler == "docker") {
      StartDetached(id, [job = std::move(job), dockerClient] {
        ExecuteScript(job.ID, job.Image, job.Dependency, job.Env_vars, job.Script, dockerClient);
      });
    } else {
      StartDetached(id, [job = std::move(job)] {
        ExecuteScriptInVenv(job.ID, job.Dependency, job.Env_vars, job.Script);
      });
    }
    std::this_thread::sleep_for(fetchFrequency);
  }
}

}  // namespace brindle::cmd

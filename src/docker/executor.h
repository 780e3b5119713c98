// The Docker job executor behind ExecuteScript (docker/handler.h): image present or pulled, the
// script in a temporary file bound into a container, each requirement installed
// and the script run as attached execs, the cleaned output logged line by line
// with the end-marked completion entry, the container removed.
//
// Threads: runDockerJob runs on the execution's own task and starts one more, the
// line logger, which it joins before it returns (when no thread can be started
// for it, its work runs on the executor's own thread instead, before the wait).
// The client is shared with other executions; the report is called from both
// tasks and must be thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "docker/engine_client.h"
#include "job/outcome.h"
#include "util/cancellation.h"
#include "util/clock.h"

namespace brindle::docker {

// Where an execution reports.
class ExecutionReport {
 public:
  virtual ~ExecutionReport() = default;
  // A set-up status. `final`: the execution ends with it (its failure message).
  virtual void Status(const std::string& message, bool final) = 0;
  // An entry of the runner's own in the execution's log.
  virtual void Add(std::string message) = 0;
  // A line of the job's output; taken by value, as an output line may be
  // hundreds of megabytes and is moved on, not copied.
  virtual void Output(std::string line) = 0;
  // The end-marked completion entry, with how the execution ended.
  virtual void Close(job::Outcome outcome, std::string message) = 0;
};

struct DockerJob {
  std::string executionID;
  std::string imagename;
  std::vector<std::string> dependency;
  std::optional<std::map<std::string, std::string>> env_vars;
  std::string script;
};

struct ExecutorOptions {
  Clock::Duration pause = std::chrono::seconds(2);  // after the container's removal
  std::string temp_dir;                             // empty: the system's temporary directory
};

inline constexpr std::string_view kCompletionMessage = "Script Execution completed!!! ";

// "KEY=value" per entry, in the map's order; an absent map gives an empty list.
std::vector<std::string> formatEnvVars(
    const std::optional<std::map<std::string, std::string>>& envVars);

// The pause is measured on `clock`. `cancel` cuts the engine requests and the
// pause short; raised once the container exists, it stops the container with no
// grace, logs the output read so far and leaves the completion entry out.
void runDockerJob(const DockerJob& job, const EngineClient& client,
                  const CancellationSignal& cancel, ExecutionReport& report,
                  const ExecutorOptions& options, const Clock& clock);

}  // namespace brindle::docker

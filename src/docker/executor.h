// The Docker job executor behind ExecuteScript (docker/handler.h): image present or pulled, the
// script in a temporary file bound into a container, each requirement installed
// and the script run as attached execs, the cleaned output logged line by line
// (after the script's exec, or as it comes: docker/output_lines.h) with the
// end-marked entry that says how the script ended, the container removed.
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

class ContainerReaper;

struct ExecutorOptions {
  Clock::Duration pause = std::chrono::seconds(2);  // after the container's removal
  std::string temp_dir;                             // empty: the system's temporary directory
  ContainerLimits limits;                           // none: the engine's defaults
  std::string memory_text;  // the memory limit as the user wrote it, for the failure entry
  // Learns of every container created and every removal; null: no record kept.
  ContainerReaper* containers = nullptr;
  // Each output line goes to the log once complete, not after the script ends.
  bool live_output = false;
};

inline constexpr std::string_view kCompletionMessage = "Script Execution completed!!! ";
// The end-marked entry of a script that ended with a non-zero status is this
// prefix and the reason.
inline constexpr std::string_view kScriptFailedPrefix = "Script execution failed: ";

// "KEY=value" per entry, in the map's order; an absent map gives an empty list.
std::vector<std::string> formatEnvVars(
    const std::optional<std::map<std::string, std::string>>& envVars);

// The pause is measured on `clock`. `cancel` cuts the engine requests and the
// pause short; raised once the container exists, it stops the container with no
// grace, logs the output read so far and leaves the completion entry out.
// The end-marked entry says how the script's exec ended: the completion entry
// for status 0, otherwise "Script execution failed: exit status N" (or "out of
// memory (docker_memory=...)" when the engine killed it for its memory limit).
void runDockerJob(const DockerJob& job, const EngineClient& client,
                  const CancellationSignal& cancel, ExecutionReport& report,
                  const ExecutorOptions& options, const Clock& clock);

}  // namespace brindle::docker

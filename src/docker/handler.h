// The docker job handler: its start-up (the one engine client, made from the
// environment, and the engine's readiness) and ExecuteScript, which runs one job
// in a container with the Docker executor (docker/executor.h), reporting its
// set-up steps to the status queue logChan and everything into the execution's
// log.
//
// Threads: Run is called for many executions at once; they share the engine
// client (safe for concurrent use) and logChan. The handler owns logChan's
// consumer, which it closes and joins when it goes.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/container_reaper.h"
#include "docker/engine_client.h"
#include "docker/executor.h"
#include "docker/status_queue.h"
#include "job/handler.h"
#include "job/limits.h"

namespace brindle::docker {

inline constexpr std::string_view kHandlerName = "docker";

// What the settings ask of the handler's containers.
struct DockerOptions {
  ContainerLimits limits;
  std::string memory_text;  // docker_memory as the user wrote it
  bool live_output = false;  // docker_live_output
};

// Runs one job in a container (on the calling thread, inside the execution
// frame). A cancelled execution leaves its completion entry out.
void ExecuteScript(job::ExecutionContext& context, const std::string& imagename,
                   const std::optional<std::vector<std::string>>& dependency,
                   const std::optional<std::map<std::string, std::string>>& env_vars,
                   const std::string& script, const EngineClient& dockerClient,
                   StatusQueue& logChan, const ExecutorOptions& options = {});

class DockerHandler final : public job::JobHandler {
 public:
  // `clock` must outlive the handler.
  DockerHandler(std::shared_ptr<EngineClient> client, const Clock& clock,
                DockerOptions options = {}, ContainerReaper::Options reaping = {});
  std::string_view name() const override { return kHandlerName; }
  void Run(const Job& job, job::ExecutionContext& context) override;

  const EngineClient& client() const { return *client_; }
  StatusQueue& logChan() { return status_queue_; }
  ContainerReaper& containers() { return reaper_; }

 private:
  const std::shared_ptr<EngineClient> client_;
  const DockerOptions options_;
  // Goes before the client: its last removals when the handler goes.
  ContainerReaper reaper_;
  StatusQueue status_queue_;
  StatusConsumer status_consumer_;  // after the queue it drains
};

// What a handler's start-up came to.
struct DockerStart {
  std::unique_ptr<DockerHandler> handler;  // null: start-runner stops
  // Set when the program must end with status 1 after this timestamped line:
  // the engine could not be reached or started.
  std::optional<std::string> fatal;
};

// The handler's start-up records ("Failed to create Docker client", "Checking
// Docker status...", the readiness check's lines, "Docker client initialized
// successfully") and the handler. Without DOCKER_API_VERSION the client speaks
// the engine's own API version when the engine is older than the default. A
// network or a CPU count the engine cannot give is a fatal line naming its key.
DockerStart StartDockerHandler(const TimeLimits& limits, const SizeLimits& sizes,
                               const Clock& clock, const DockerOptions& options = {});

}  // namespace brindle::docker

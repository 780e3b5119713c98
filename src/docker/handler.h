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

#include "docker/engine_client.h"
#include "docker/executor.h"
#include "docker/status_queue.h"
#include "job/handler.h"
#include "job/limits.h"

namespace brindle::docker {

inline constexpr std::string_view kHandlerName = "docker";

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
  DockerHandler(std::shared_ptr<EngineClient> client, const Clock& clock);
  std::string_view name() const override { return kHandlerName; }
  void Run(const Job& job, job::ExecutionContext& context) override;

  const EngineClient& client() const { return *client_; }
  StatusQueue& logChan() { return status_queue_; }

 private:
  const std::shared_ptr<EngineClient> client_;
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
// successfully") and the handler.
DockerStart StartDockerHandler(const TimeLimits& limits, const SizeLimits& sizes,
                               const Clock& clock);

}  // namespace brindle::docker

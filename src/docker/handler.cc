/*
 * Starts the Docker handler and runs jobs with it. StartDockerHandler makes the engine client from
 * the environment, waits on the readiness check and only then builds the handler around that
 * client. Each Run passes its job to ExecuteScript, which calls the executor with a ChannelReport
 * made for that one call. Through the report, status messages reach both the shared status queue
 * and the execution's log, while output and other entries go to the log alone.
 */
#include "docker/handler.h"

#include "docker/docker.h"
#include "docker/readiness.h"
#include "util/console.h"

namespace brindle::docker {
namespace {

// Status entries go to logChan and, so the job server learns of them too, into
// the execution's log; the final one closes it as failed.
class ChannelReport final : public ExecutionReport {
 public:
  ChannelReport(job::ExecutionContext& context, StatusQueue& status)
      : context_(context), status_(status) {}

  void Status(const std::string& message, bool final) override {
    // A cancelled execution's log closes with the cancel entry, not this one.
    if (final && context_.cancel.Cancelled()) return;
    // The queue gets the message first, under the status_patience limit, and the log gets it
    // after. The early return above skips both.
    SendStatus(status_, context_.limits.status_patience, context_.execution_id, message);
    if (final) {
      context_.log.Close(job::Outcome::kFailed, message);
    } else {
      context_.log.Add(message);
    }
  }
  void Add(std::string message) override { context_.log.Add(message); }
  void Output(std::string line) override { context_.log.Output(line); }
  void Close(job::Outcome outcome, std::string message) override {
    context_.log.Close(outcome, message);
  }

 private:
  job::ExecutionContext& context_;
  StatusQueue& status_;
};

}  // namespace

void ExecuteScript(job::ExecutionContext& context, const std::string& imagename,
                   const std::optional<std::vector<std::string>>& dependency,
                   const std::optional<std::map<std::string, std::string>>& env_vars,
                   const std::string& script, const EngineClient& dockerClient,
                   StatusQueue& logChan, const ExecutorOptions& options) {
  // The report holds references to the context and the queue, so it must not be used after this
  // call returns.
  ChannelReport report(context, logChan);
  // A missing dependency list becomes an empty one, whereas env_vars stays optional and the
  // executor still sees whether it was given.
  DockerJob job{context.execution_id, imagename, dependency.value_or(std::vector<std::string>{}),
                env_vars, script};
  runDockerJob(job, dockerClient, context.cancel.signal(), report, options, context.clock);
}

DockerHandler::DockerHandler(std::shared_ptr<EngineClient> client, const Clock& clock)
    : client_(std::move(client)),
      status_queue_(kStatusQueueCapacity, clock),
      status_consumer_(status_queue_) {}

void DockerHandler::Run(const Job& job, job::ExecutionContext& context) {
  ExecutorOptions options;
  options.pause = context.limits.container_pause;
  ExecuteScript(context, job.Image, job.Dependency, job.Env_vars, job.Script, *client_,
                status_queue_, options);
}

DockerStart StartDockerHandler(const TimeLimits& limits, const SizeLimits& sizes,
                               const Clock& clock) {
  Result<std::shared_ptr<EngineClient>> client =
      NewClientFromEnv({limits.engine_request, limits.engine_pull_idle, sizes.engine_answer});
  if (!client.ok()) {
    console::Err("Failed to create Docker client", {{"error", client.error()}});
    // Both handler and fatal stay empty here: the error has been printed already. A failed
    // readiness check instead returns its message in fatal.
    return {};
  }
  console::Info("Checking Docker status...");
  if (Error err = EnsureDockerIsRunning(*client.value(), clock,
                                        {limits.engine_ping, limits.engine_start_wait}))
    return {nullptr, err.message()};
  console::Info("Docker client initialized successfully");
  // The client is moved out only now, since the readiness check above still uses it.
  return {std::make_unique<DockerHandler>(std::move(client).value(), clock), std::nullopt};
}

}  // namespace brindle::docker

#include "runner/runtime.h"

#include "docker/docker.h"
#include "docker/engine_client.h"
#include "runner/outcomes.h"

namespace brindle {

Runtime::Runtime(ConfigStore& settings, RuntimeOptions options)
    : settings_(settings),
      clock_(options.clock != nullptr ? *options.clock : steady_clock_),
      limits_(options.limits),
      sizes_(options.sizes),
      http_(http::ClientOptions{limits_.tls_handshake}),
      job_server_(http_, settings_, limits_, sizes_),
      metrics_(clock_),
      log_buffers_(
          [this](const std::string& executionID, const std::vector<LogEntry>& logs) {
            const service::LogPostResult result =
                job_server_.sendBatchLogsToServer(executionID, logs);
            std::size_t bytes = 0;
            for (const LogEntry& entry : logs) bytes += entry.Message.size();
            metrics_.LogPostDone(result, logs.size(), bytes);
            // A batch whose post failed is not sent again: its lines are lost.
            if (result != service::LogPostResult::kDelivered) metrics_.LinesDropped(logs.size());
          },
          [this](const std::string& executionID, std::string_view message) {
            metrics_.FinalEntry(executionID, OutcomeOfFinalEntry(message));
          }),
      status_queue_(docker::kStatusQueueCapacity, clock_),
      executions_(std::move(options.thread_starter)) {}

docker::StatusQueue& Runtime::logChan() {
  std::lock_guard lock(mu_);
  if (!status_consumer_) status_consumer_.emplace(status_queue_);
  return status_queue_;
}

Error Runtime::MakeEngineClient() {
  Result<std::shared_ptr<docker::EngineClient>> client = docker::NewClientFromEnv(
      {limits_.engine_request, limits_.engine_pull_idle, sizes_.engine_answer});
  if (!client.ok()) return client.error();
  std::lock_guard lock(mu_);
  engine_ = std::move(client).value();
  return Error();
}

std::shared_ptr<docker::EngineClient> Runtime::engineClient() const {
  std::lock_guard lock(mu_);
  return engine_;
}

FrameDeps Runtime::frameDeps() {
  return FrameDeps{registry_,
                   executions_,
                   clock_,
                   limits_.tick_period,
                   [this](const std::string& executionID) { log_buffers_.flushLogs(executionID); },
                   [this](const std::string& executionID, std::string message) {
                     log_buffers_.addLog(executionID, std::move(message), true);
                   }};
}

}  // namespace brindle

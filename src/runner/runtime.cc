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
          [this](const std::string& executionID, std::string& body, std::size_t lines) {
            const LogPostAnswer answer = job_server_.sendBatchLogsToServer(executionID, body);
            metrics_.LogPostDone(answer.outcome, lines, body.size());
            // A post the server did not take is kept and sent again; any other
            // failure loses its lines.
            if (answer.outcome != service::LogPostResult::kDelivered &&
                answer.post == PostResult::kDone)
              metrics_.LinesDropped(lines);
            return answer.post;
          },
          LogPipelineOptions{.max_kept_age = limits_.undelivered_logs,
                             .clock = &clock_,
                             .on_end =
                                 [this](const std::string& executionID, std::string_view message) {
                                   metrics_.FinalEntry(executionID, OutcomeOfFinalEntry(message));
                                 },
                             .on_dropped =
                                 [this](std::size_t lines) { metrics_.LinesDropped(lines); }}),
      status_queue_(docker::kStatusQueueCapacity, clock_),
      executions_(std::move(options.thread_starter), &clock_) {}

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
  return FrameDeps{
      .registry = registry_,
      .tasks = executions_,
      .clock = clock_,
      .tick_period = limits_.tick_period,
      .flush = [this](const std::string& executionID) { log_buffers_.flushLogs(executionID); },
      .log_last =
          [this](const std::string& executionID, const std::string& message) {
            log_buffers_.addLog(executionID, message, true);
          },
      .watch_end =
          [this](const std::string& executionID, std::shared_ptr<CancellationSignal> wake) {
            log_buffers_.WatchEndMarker(executionID, std::move(wake));
          },
      .undelivered =
          [this](const std::string& executionID) {
            return log_buffers_.HasUndelivered(executionID);
          },
      .stop = &executions_.stop_signal()};
}

}  // namespace brindle

#include "runner/runtime.h"

#include "docker/docker.h"

namespace brindle {

Runtime::Runtime(ConfigStore& settings, RuntimeOptions options)
    : settings_(settings),
      clock_(options.clock != nullptr ? *options.clock : steady_clock_),
      limits_(options.limits),
      http_(http::ClientOptions{limits_.tls_handshake}),
      job_server_(http_, settings_, limits_),
      log_buffers_([this](const std::string& executionID, const std::vector<LogEntry>& logs) {
        job_server_.sendBatchLogsToServer(executionID, logs);
      }),
      status_queue_(docker::kStatusQueueCapacity, clock_),
      executions_(std::move(options.thread_starter), &clock_) {}

docker::StatusQueue& Runtime::logChan() {
  std::lock_guard lock(mu_);
  if (!status_consumer_) status_consumer_.emplace(status_queue_);
  return status_queue_;
}

Error Runtime::MakeEngineClient() {
  Result<std::shared_ptr<docker::EngineClient>> client = docker::NewClientFromEnv();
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
  return FrameDeps{registry_, executions_, clock_, limits_.tick_period,
                   [this](const std::string& executionID) { log_buffers_.flushLogs(executionID); }};
}

}  // namespace brindle

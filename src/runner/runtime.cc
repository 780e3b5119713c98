#include "runner/runtime.h"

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
            // A post the server did not take is kept and sent again (its lines
            // count as dropped only if given up later); any other failure may
            // have been taken and is never sent again.
            if (answer.outcome != service::LogPostResult::kDelivered &&
                answer.post == PostResult::kDone)
              metrics_.LinesUnconfirmed(lines);
            return answer.post;
          },
          LogPipelineOptions{
              .max_kept_age = limits_.undelivered_logs,
              .clock = &clock_,
              .on_dropped = [this](std::size_t lines) { metrics_.LinesDropped(lines); }}),
      executions_(std::move(options.thread_starter), &clock_) {}

FrameDeps Runtime::frameDeps(job::OutcomeObserver* outcomes) {
  return FrameDeps{.registry = registry_,
                   .tasks = executions_,
                   .clock = clock_,
                   .tick_period = limits_.tick_period,
                   .logs = log_buffers_,
                   .outcomes = outcomes,
                   .stop = &executions_.stop_signal()};
}

}  // namespace brindle

/*
 * Runs one Docker job inside an execution frame and carries its messages out through a
 * ChannelReport. Status messages go to both the status queue and the log, other entries to the log
 * alone. When a cancel object is given, an end-marked entry must first win its ClaimEnd.
 */
#include "runner/docker_job.h"

#include "runner/execution_frame.h"

namespace brindle {

void ChannelReport::Status(const std::string& message, bool final) {
  // The claim comes before both sends, so a refused final status reaches neither the queue nor the
  // log. Messages that are not final skip the claim.
  if (final && cancel_ != nullptr && !cancel_->ClaimEnd()) return;
  docker::SendStatus(status_, patience_, execution_id_, message);
  logs_.addLog(execution_id_, message, final);
}

void ChannelReport::Add(std::string message, bool isLast) {
  if (isLast && cancel_ != nullptr && !cancel_->ClaimEnd()) return;
  logs_.addLog(execution_id_, message, isLast);
}

void ExecuteScript(Runtime& runtime, const std::string& executionID, const std::string& imagename,
                   const std::optional<std::vector<std::string>>& dependency,
                   const std::optional<std::map<std::string, std::string>>& env_vars,
                   const std::string& script, std::shared_ptr<docker::EngineClient> dockerClient,
                   ExecutionCancel* cancel) {
  const TimeLimits& limits = runtime.limits();
  RunInExecutionFrame(
      executionID,
      [&](const std::shared_ptr<CancellationSignal>& signal) {
        ChannelReport report(executionID, runtime.logBufferManager(), runtime.logChan(),
                             limits.status_patience, cancel);
        if (!dockerClient) {
          // Sent as final, so the log gets its end-marked entry although no container was started.
          report.Status("Docker client not available", true);
        } else {
          // An absent dependency list becomes an empty one, while env_vars is handed on still
          // optional.
          docker::DockerJob job{executionID, imagename,
                                dependency.value_or(std::vector<std::string>{}), env_vars, script};
          docker::ExecutorOptions options;
          options.pause = limits.container_pause;
          // The frame's signal is raised only after this returns: without a
          // cancel request nothing cuts the executor short.
          const CancellationSignal& stop = cancel != nullptr ? cancel->signal() : *signal;
          docker::runDockerJob(job, *dockerClient, stop, report, options, runtime.clock());
        }
      },
      runtime.frameDeps(), cancel);
}

}  // namespace brindle

#include "runner/docker_job.h"

#include "docker/status_queue.h"
#include "runner/execution_frame.h"
#include "runner/log_pipeline.h"

namespace brindle {

void ChannelReport::Status(const std::string& message, bool final) {
  docker::SendStatus(execution_id_, message);
  addLog(execution_id_, message, final);
}

void ChannelReport::Add(const std::string& message, bool isLast) {
  addLog(execution_id_, message, isLast);
}

void ExecuteScript(const std::string& executionID, const std::string& imagename,
                   const std::optional<std::vector<std::string>>& dependency,
                   const std::optional<std::map<std::string, std::string>>& env_vars,
                   const std::string& script, std::shared_ptr<docker::EngineClient> dockerClient) {
  RunInExecutionFrame(executionID, [&](const std::shared_ptr<CancellationSignal>& signal) {
    ChannelReport report(executionID);
    if (!dockerClient) {
      report.Status("Docker client not available", true);
      return;
    }
    docker::DockerJob job{executionID, imagename, dependency.value_or(std::vector<std::string>{}),
                          env_vars, script};
    docker::runDockerJob(job, *dockerClient, *signal, report, docker::ExecutorOptions{});
  });
}

}  // namespace brindle

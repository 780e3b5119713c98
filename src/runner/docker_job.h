// ExecuteScript, the docker handler's entry operation: the Docker executor
// (docker/executor.h) inside the execution frame, reporting its set-up steps to
// logChan and everything into the execution's log.
//
// Threads: runs on the execution's own task; the engine client is shared with
// every other Docker execution.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "docker/executor.h"
#include "docker/status_queue.h"
#include "server/log_pipeline.h"
#include "runner/runtime.h"
#include "util/execution_cancel.h"

namespace brindle {

// Status entries go to logChan and, so the job server learns of them too, into
// the execution's log; the final one end-marked.
class ChannelReport : public docker::ExecutionReport {
 public:
  // `cancel` (may be null): a cancelled execution's end-marked entries are left out.
  ChannelReport(std::string executionID, LogBufferManager& logs, docker::StatusQueue& status,
                Clock::Duration patience, ExecutionCancel* cancel = nullptr)
      : execution_id_(std::move(executionID)),
        logs_(logs),
        status_(status),
        patience_(patience),
        cancel_(cancel) {}
  void Status(const std::string& message, bool final) override;
  void Add(std::string message, bool isLast) override;

 private:
  const std::string execution_id_;
  LogBufferManager& logs_;
  docker::StatusQueue& status_;
  const Clock::Duration patience_;
  ExecutionCancel* const cancel_;
};

// Runs one job in a container (on the calling thread, inside the execution frame).
// A cancelled execution (`cancel`, may be null) ends with the cancel entry.
void ExecuteScript(Runtime& runtime, const std::string& executionID, const std::string& imagename,
                   const std::optional<std::vector<std::string>>& dependency,
                   const std::optional<std::map<std::string, std::string>>& env_vars,
                   const std::string& script, std::shared_ptr<docker::EngineClient> dockerClient,
                   ExecutionCancel* cancel = nullptr);

}  // namespace brindle

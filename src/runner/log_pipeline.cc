#include "runner/log_pipeline.h"

#include <string>
#include <utility>

namespace brindle {

void LogBufferManager::addLog(const std::string& executionID, std::string message, bool isLast) {
  if (isLast) {
    if (on_end_) on_end_(executionID, message);
    message.append(kEndMarker);
  }
  std::lock_guard<std::mutex> lock(mu_);
  buffers_[executionID].buffer.push_back(LogEntry{executionID, std::move(message)});
}

void LogBufferManager::flushLogs(const std::string& executionID) {
  // The lock stays held through the post: one post in flight at a time, and a
  // line added meanwhile waits for the next batch, which keeps delivery in order.
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = buffers_.find(executionID);
  if (it == buffers_.end() || it->second.buffer.empty()) return;
  std::vector<LogEntry> batch;
  batch.swap(it->second.buffer);  // emptied whatever the post's outcome
  sender_(executionID, batch);
}

bool LogBufferManager::hasBuffer(const std::string& executionID) {
  std::lock_guard<std::mutex> lock(mu_);
  return buffers_.count(executionID) != 0;
}

}  // namespace brindle

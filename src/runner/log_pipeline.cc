#include "runner/log_pipeline.h"

#include <string>
#include <utility>

#include "config/store.h"
#include "net/http_client.h"
#include "net/json_writer.h"
#include "runner/server_api.h"
#include "util/console.h"

namespace brindle {

LogBufferManager::LogBufferManager(Sender sender)
    : sender_(sender ? std::move(sender) : Sender(sendBatchLogsToServer)) {}

void LogBufferManager::addLog(const std::string& executionID, std::string message, bool isLast) {
  if (isLast) message.append(kEndMarker);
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

void sendBatchLogsToServer(const std::string& executionID, const std::vector<LogEntry>& logs) {
  // The JSON writer cannot fail on text, so there is no marshalling failure here.
  http::Request request;
  request.method = "POST";
  // Read at every post, as the configuration may name another server by now.
  request.url = Config().getString("server-url") + "/job/logs";
  request.headers = {{"Authorization", "Bearer " + Config().getString("token")},
                     {"Content-Type", "application/json"}};
  request.body = json::EncodeBatch(executionID, &logs);
  request.timeout = http::kLogPostTimeout;

  const http::Outcome outcome = http::Send(request);
  if (const auto* failure = std::get_if<http::Failure>(&outcome)) {
    console::Println((failure->stage == http::FailStage::kBuild
                          ? "Failed to create request: "
                          : "Failed to send logs to server: ") +
                     failure->message);
    return;
  }
  const long status = std::get<http::Response>(outcome).status;
  if (status != 200) console::Println("Server returned non-OK status: " + std::to_string(status));
}

LogBufferManager& logBufferManager() {
  static LogBufferManager manager;
  return manager;
}

}  // namespace brindle

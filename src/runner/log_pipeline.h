// The job log pipeline: per-execution buffers of log lines, shipped in batches.
//
// addLog appends one line (with the end marker when isLast); flushLogs posts an
// execution's buffered lines as one batch and empties the buffer whatever the
// post's outcome (delivery at most once). One mutex guards every buffer and is
// held during the post, so at most one post is in flight in the process.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "net/job.h"

namespace brindle {

struct LogBuffer {
  std::vector<LogEntry> buffer;
};

class LogBufferManager {
 public:
  using Sender =
      std::function<void(const std::string& executionID, const std::vector<LogEntry>& logs)>;
  // The sender defaults to sendBatchLogsToServer; tests pass their own.
  explicit LogBufferManager(Sender sender = nullptr);

  void addLog(const std::string& executionID, std::string message, bool isLast);
  void flushLogs(const std::string& executionID);
  // True once addLog has filed a buffer under the ID (buffers are never removed).
  bool hasBuffer(const std::string& executionID);

 private:
  Sender sender_;  // fixed after construction
  std::mutex mu_;
  std::map<std::string, LogBuffer> buffers_;  // guarded by mu_
};

LogBufferManager& logBufferManager();

inline void addLog(const std::string& executionID, std::string message, bool isLast) {
  logBufferManager().addLog(executionID, std::move(message), isLast);
}
inline void flushLogs(const std::string& executionID) { logBufferManager().flushLogs(executionID); }

// Posts one batch to server-url + "/job/logs"; reports failures on standard output.
void sendBatchLogsToServer(const std::string& executionID, const std::vector<LogEntry>& logs);

}  // namespace brindle

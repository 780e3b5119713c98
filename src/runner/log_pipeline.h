// The job log pipeline: per-execution buffers of log lines, shipped in batches.
//
// addLog appends one line (with the end marker when isLast); flushLogs posts an
// execution's buffered lines as one batch through the sender (in the program:
// JobServerClient::sendBatchLogsToServer) and empties the buffer whatever the
// post's outcome (delivery at most once). One mutex guards every buffer and is
// held during the post, so at most one post is in flight per manager, and the
// program has one manager (the runtime's logBufferManager).
//
// An end-marked entry closes its execution's log: the optional observer learns
// of each one as it is added (the runtime's metrics read the outcome from it).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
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
  // Called on the adding thread with the message as given, without the marker.
  using EndObserver = std::function<void(const std::string& executionID, std::string_view message)>;
  explicit LogBufferManager(Sender sender, EndObserver on_end = nullptr)
      : sender_(std::move(sender)), on_end_(std::move(on_end)) {}

  void addLog(const std::string& executionID, std::string message, bool isLast);
  void flushLogs(const std::string& executionID);
  // True once addLog has filed a buffer under the ID (buffers are never removed).
  bool hasBuffer(const std::string& executionID);

 private:
  const Sender sender_;
  const EndObserver on_end_;
  std::mutex mu_;
  std::map<std::string, LogBuffer> buffers_;  // guarded by mu_
};

}  // namespace brindle

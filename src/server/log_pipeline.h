// The job log pipeline: per-execution buffers of log lines, shipped in batches.
//
// addLog appends one line (with the end marker when isLast); flushLogs posts an
// execution's buffered lines through the sender (in the program:
// JobServerClient::sendBatchLogsToServer), at most max_post_bytes of entries per
// post, in order, and empties the buffer. One mutex guards every buffer and is
// held during the posts, so at most one post is in flight per manager, and the
// program has one manager (the runtime's logBufferManager).
//
// Delivery is at most once. A post the server cannot have taken (nothing of it
// was sent, or it answered that it did not take it) is kept, already encoded, and
// sent ahead of newer lines at the next flush of its execution; kept posts
// older than max_kept_age or beyond max_kept_bytes are dropped, oldest first,
// with a WARN record.
//
// Memory: a buffer is the messages back to back in one string plus their ends,
// so a line costs no allocation of its own, and both keep their capacity across
// flushes (up to a bound, so one burst does not pin its memory for ever).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/job.h"
#include "server/log_sink.h"
#include "util/cancellation.h"
#include "util/clock.h"

namespace brindle {

// What became of one post, as far as the pipeline needs to know.
enum class PostResult {
  kDone,      // delivered, or failed after the server may have taken it: never resent
  kNotTaken,  // the server did not get it or did not take it: safe to send again
};

struct LogPipelineOptions {
  // Entries (message bytes plus a fixed cost each) per post; a larger single
  // entry goes alone. Keeps a job server's body limit from losing a whole
  // second of output.
  std::size_t max_post_bytes = std::size_t{8} << 20;
  // Undelivered posts kept per execution.
  std::size_t max_kept_bytes = std::size_t{64} << 20;
  Clock::Duration max_kept_age = std::chrono::minutes(5);
  // Measures max_kept_age; the steady clock when null. Must outlive the manager.
  const Clock* clock = nullptr;
  // Optional. Learns how many kept lines were given up past the limits, under
  // the manager's lock (the runtime's metrics count them).
  std::function<void(std::size_t lines)> on_dropped = nullptr;
};

class LogBufferManager : public LogSink {
 public:
  // Posts one encoded batch (json::EncodeBatch) of `lines` of the execution's
  // lines. The body is lent, not given: it must hold the same text on return, so
  // a post that was not taken can be kept without a copy of its own.
  using Sender = std::function<PostResult(const std::string& executionID, std::string& body,
                                          std::size_t lines)>;
  explicit LogBufferManager(Sender sender, LogPipelineOptions options = {});

  void addLog(const std::string& executionID, std::string_view message, bool isLast) override;
  void flushLogs(const std::string& executionID) override;
  // True once addLog has filed a buffer under the ID (buffers are never removed).
  bool hasBuffer(const std::string& executionID);
  // Kept posts, and lines not flushed yet.
  bool HasUndelivered(const std::string& executionID) override;
  void WatchEndMarker(const std::string& executionID,
                      std::shared_ptr<CancellationSignal> wake) override;

 private:
  struct KeptPost {
    std::string body;
    std::size_t lines;
    Clock::TimePoint since;
  };
  struct LogBuffer {
    std::string text;               // the messages back to back
    std::vector<std::size_t> ends;  // where each message ends in text
    std::deque<KeptPost> kept;      // oldest first
    std::size_t kept_bytes = 0;
    std::shared_ptr<CancellationSignal> end_wake;
  };

  // Sends the kept posts, oldest first; false when one is still not taken.
  bool SendKeptLocked(const std::string& executionID, LogBuffer& buffer);
  // Drops kept posts past the age and size limits, with a WARN record.
  void TrimKeptLocked(const std::string& executionID, LogBuffer& buffer);
  void KeepLocked(LogBuffer& buffer, std::string body, std::size_t lines);
  Clock::TimePoint Now() const;

  const Sender sender_;
  const LogPipelineOptions options_;
  std::mutex mu_;
  std::map<std::string, LogBuffer> buffers_;  // guarded by mu_
  std::vector<std::string_view> views_;       // guarded by mu_: a flush's messages, reused
};

}  // namespace brindle

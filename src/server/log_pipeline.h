// The job log pipeline: per-execution buffers of log lines, shipped in batches.
//
// addLog appends one line (with the end marker when isLast), addLogs several;
// flushLogs posts an execution's buffered lines through the sender (in the
// program: JobServerClient::sendBatchLogsToServer), at most max_post_bytes of
// entries per post, in order, and empties the buffer.
//
// Lines are encoded as they are added, into the bodies of the posts that will
// carry them: a flush closes each body and posts it as it stands, so a line is
// written once, and the memory a buffer holds is what its posts will send.
//
// Each execution's buffer has a lock of its own, held only to add or take lines:
// the posts go out without it, so one slow post holds up neither the other
// executions nor the lines its own execution adds meanwhile. The flushes of one
// execution run one after another, so its posts reach the server in order; at
// most max_posts_in_flight posts of all executions are in flight at once.
//
// Delivery is at most once. A post the server cannot have taken (nothing of it
// was sent, or it answered that it did not take it) is kept, already encoded, and
// sent ahead of newer lines at the next flush of its execution. While an
// execution's undelivered lines (kept posts, lines in a post under way and lines
// not yet posted, encoded) reach max_kept_bytes, WaitForRoom holds its output
// back, until they shrink, the oldest kept post reaches max_kept_age, or the
// caller gives up. While its flusher watches, it also holds the output back once
// pace_bytes of lines wait for a post or are in one under way, until that flush
// is over: a job writing faster than the server reads waits for it, rather than
// the runner holding its output. Kept posts older than max_kept_age, or beyond
// twice max_kept_bytes (output that did not wait), are dropped, oldest first,
// with a WARN record.
//
// An execution's flusher can ask to be woken when a flush is due before its
// next tick: at the first end-marked entry, and whenever flush_bytes of encoded
// lines wait.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/job.h"
#include "net/json_writer.h"
#include "server/log_sink.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/mutex.h"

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
  // Encoded lines waiting that make a flush due before the next tick: the
  // size of a busy execution's posts, and of what it holds meanwhile.
  std::size_t flush_bytes = std::size_t{512} << 10;
  // Lines not posted yet or in a post under way (encoded) at which an
  // execution's output waits for its flush, while a flusher watches.
  std::size_t pace_bytes = std::size_t{1} << 20;
  // Undelivered lines per execution (encoded) at which its output waits.
  std::size_t max_kept_bytes = std::size_t{64} << 20;
  Clock::Duration max_kept_age = std::chrono::minutes(5);
  // Posts of all executions in flight at once.
  std::size_t max_posts_in_flight = 4;
  // Measures max_kept_age; the steady clock when null. Must outlive the manager.
  const Clock* clock = nullptr;
  // Optional. Learns how many kept lines were given up past the limits.
  std::function<void(std::size_t lines)> on_dropped = nullptr;
};

class LogBufferManager : public LogSink {
 public:
  // Posts one encoded batch (the body json::EncodeBatch writes) of `lines` of
  // the execution's lines. The body is lent, not given: it must hold the same
  // text on return, so a post that was not taken can be kept without a copy of
  // its own. Called from the flushing threads, for different executions at once.
  using Sender = std::function<PostResult(const std::string& executionID, std::string& body,
                                          std::size_t lines)>;
  explicit LogBufferManager(Sender sender, LogPipelineOptions options = {});

  void addLog(const std::string& executionID, std::string_view message, bool isLast) override;
  void addLogs(const std::string& executionID, std::span<const std::string_view> messages) override;
  void flushLogs(const std::string& executionID) override;
  // True once addLog has filed a buffer under the ID (buffers are never removed).
  bool hasBuffer(const std::string& executionID);
  // Kept posts, and lines not flushed yet.
  bool HasUndelivered(const std::string& executionID) override;
  void WatchFlush(const std::string& executionID,
                  std::shared_ptr<CancellationSignal> wake) override;
  bool WaitForRoom(const std::string& executionID, const CancellationSignal& give_up) override;

 private:
  struct KeptPost {
    std::string body;
    std::size_t lines;
    Clock::TimePoint since;
  };
  // A post in the making: its body open, its entries' cost as max_post_bytes counts it.
  struct OpenPost {
    std::string body;
    std::size_t lines = 0;
    std::size_t cost = 0;
  };
  struct LogBuffer {
    explicit LogBuffer(const std::string& executionID) : builder(executionID) {}

    const json::BatchBuilder builder;
    Mutex mu;
    std::condition_variable flush_done;
    std::deque<OpenPost> open GUARDED_BY(mu);  // the lines not posted yet, oldest first
    std::size_t open_bytes GUARDED_BY(mu) = 0;
    bool end_open GUARDED_BY(mu) = false;          // an end-marked entry is among them
    std::size_t posting_bytes GUARDED_BY(mu) = 0;  // taken by the flush under way
    std::deque<KeptPost> kept GUARDED_BY(mu);      // oldest first
    std::size_t kept_bytes GUARDED_BY(mu) = 0;
    bool flushing GUARDED_BY(mu) = false;  // a flush is under way
    std::shared_ptr<CancellationSignal> wake GUARDED_BY(mu);
    bool watched GUARDED_BY(mu) = false;  // a flusher watches (its wake may be spent)

    // What WaitForRoom's check reads without the lock: the undelivered bytes,
    // the bytes that count for pace_bytes (0 while no flusher watches), and
    // when the oldest kept post was made (max when none is kept).
    std::atomic<std::size_t> backlog{0};
    std::atomic<std::size_t> unposted{0};
    std::atomic<Clock::Duration::rep> oldest_kept{Clock::Duration::max().count()};
    // The waits of WaitForRoom, told to look again after each flush.
    Mutex waiters_mu;
    std::vector<const CancellationSignal*> waiters GUARDED_BY(waiters_mu);
  };

  // The execution's buffer; made when `make` (addLog), else null when absent.
  std::shared_ptr<LogBuffer> Find(const std::string& executionID, bool make);
  // One post through the sender, within the bound on posts in flight.
  PostResult Post(const std::string& executionID, std::string& body, std::size_t lines);
  // addLog and addLogs: `lastIsLast` end-marks the last of the messages.
  void AddEntries(const std::string& executionID, std::span<const std::string_view> messages,
                  bool lastIsLast);
  // Encodes one entry into the buffer's last open post, or a new one.
  void AppendLocked(LogBuffer& buffer, const std::string& executionID, std::string_view message,
                    bool isLast);
  // An empty body to fill, with room for a post; a delivered one goes back.
  std::string TakeBody();
  void GiveBackBody(std::string body);
  std::size_t BodyCapacity() const;
  // An end-marked entry or flush_bytes of lines wait.
  bool FlushDueLocked(const LogBuffer& buffer) const;
  // Tells the waits of WaitForRoom to look again.
  static void NotifyWaiters(LogBuffer& buffer);
  // Drops kept posts past the age and size limits, with a WARN record.
  void TrimKeptLocked(const std::string& executionID, LogBuffer& buffer);
  // Refreshes what WaitForRoom reads.
  void PublishLocked(LogBuffer& buffer) const;
  bool HasRoom(const LogBuffer& buffer) const;
  Clock::TimePoint Now() const;

  const Sender sender_;
  const LogPipelineOptions options_;

  SharedMutex map_mu_;
  std::map<std::string, std::shared_ptr<LogBuffer>> buffers_ GUARDED_BY(map_mu_);

  Mutex spare_mu_;
  std::vector<std::string> spare_bodies_ GUARDED_BY(spare_mu_);

  Mutex posts_mu_;
  std::condition_variable post_done_;
  std::size_t posts_in_flight_ GUARDED_BY(posts_mu_) = 0;
};

}  // namespace brindle

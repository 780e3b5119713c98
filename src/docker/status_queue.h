// `logChan`, the status queue of the Docker executor: a bounded first-in
// first-out queue of LogEntry (room for 100 entries in the program), and the
// consumer task that writes each entry to the console as an INFO record carrying
// the execution ID.
//
// Threads: Send, Receive and Close may be called from any thread. A writer never
// waits longer than its patience, measured on the queue's clock: when the queue
// stays full it drops the entry (SendStatus then warns on the console). The
// runtime owns the queue and its consumer; closing the queue lets the consumer
// write what is left and end, and the consumer's owner joins it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "net/job.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/mutex.h"

namespace brindle::docker {

inline constexpr std::size_t kStatusQueueCapacity = 100;

class StatusQueue {
 public:
  // The clock must outlive the queue.
  StatusQueue(std::size_t capacity, const Clock& clock);

  // Puts the entry at the back, waiting at most `patience` for room. False when
  // the entry was dropped (no room in time, or the queue is closed).
  bool Send(LogEntry entry, Clock::Duration patience);
  // Takes the entry at the front, waiting until there is one; nothing once the
  // queue is closed and empty.
  std::optional<LogEntry> Receive();
  // Refuses new entries from now on; those already queued can still be received.
  void Close();
  std::size_t Size() const;

 private:
  const std::size_t capacity_;
  const Clock& clock_;
  mutable Mutex mu_;
  std::condition_variable not_empty_;
  std::deque<LogEntry> entries_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  // Raised (and replaced) whenever room appears or the queue closes; writers
  // waiting for room wait on it, on the clock.
  std::shared_ptr<CancellationSignal> room_ = std::make_shared<CancellationSignal>();  // mu_
};

// The consumer task: receives until the queue is closed and drained, writing
// each entry as an INFO record. The destructor closes the queue and joins.
class StatusConsumer {
 public:
  explicit StatusConsumer(StatusQueue& queue);
  ~StatusConsumer();
  StatusConsumer(const StatusConsumer&) = delete;
  StatusConsumer& operator=(const StatusConsumer&) = delete;

 private:
  StatusQueue& queue_;
  std::thread thread_;  // not joinable when it could not be started
};

// Puts a status entry on the queue with the given patience, warning on the
// console when it has to be dropped.
void SendStatus(StatusQueue& queue, Clock::Duration patience, const std::string& executionID,
                const std::string& message);

}  // namespace brindle::docker

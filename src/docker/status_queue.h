// `logChan`, the status queue of the Docker executor: a bounded first-in
// first-out queue of LogEntry with room for 100 entries, and the consumer task
// that writes each entry to the console as an INFO record carrying the
// execution ID.
//
// Threads: Send and Receive may be called from any thread. A writer never waits
// longer than its patience: when the queue stays full it drops the entry and
// warns on the console. The process-wide queue and its consumer are created on
// first use and live until the process ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "net/job.h"

namespace brindle::docker {

inline constexpr std::size_t kStatusQueueCapacity = 100;
inline constexpr auto kStatusPatience = std::chrono::seconds(5);

class StatusQueue {
 public:
  explicit StatusQueue(std::size_t capacity) : capacity_(capacity) {}

  // Puts the entry at the back, waiting at most `patience` for room. False when
  // the entry was dropped.
  bool Send(LogEntry entry, std::chrono::milliseconds patience);
  // Takes the entry at the front, waiting until there is one.
  LogEntry Receive();
  std::size_t Size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<LogEntry> entries_;  // guarded by mu_
};

// The process-wide queue; its consumer thread starts with it.
StatusQueue& logChan();

// Puts a status entry on logChan with the standard patience, warning on the
// console when it has to be dropped.
void SendStatus(const std::string& executionID, const std::string& message);

}  // namespace brindle::docker

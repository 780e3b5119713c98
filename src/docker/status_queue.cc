/*
 * Hands log entries from many writers to one consumer thread through a bounded deque guarded by a
 * single mutex. Receive sleeps on a condition variable, while a writer facing a full queue waits
 * through the clock on a replaceable signal, so its patience follows the queue's clock. Close
 * wakes both sides, and the consumer must still be able to drain after it.
 */
#include "docker/status_queue.h"

#include "util/console.h"
#include "util/thread.h"

namespace brindle::docker {

StatusQueue::StatusQueue(std::size_t capacity, const Clock& clock)
    : capacity_(capacity), clock_(clock) {}

bool StatusQueue::Send(LogEntry entry, Clock::Duration patience) {
  // Fixed once, so a writer that wakes and loses the new slot to another does not start its
  // patience afresh.
  const Clock::TimePoint deadline = Clock::After(clock_.Now(), patience);
  for (;;) {
    std::shared_ptr<CancellationSignal> room;
    {
      MutexLock lock(mu_);
      if (closed_) return false;
      if (entries_.size() < capacity_) {
        entries_.push_back(std::move(entry));
        not_empty_.notify_one();
        return true;
      }
      // Copied under the lock: Receive swaps `room_`, and this copy keeps the signal being waited
      // on alive.
      room = room_;
    }
    // Room that appears meanwhile has raised `room`, so the wait returns at once.
    if (!clock_.WaitUntil(*room, deadline)) return false;
  }
}

std::optional<LogEntry> StatusQueue::Receive() {
  MutexLock lock(mu_);
  not_empty_.wait(lock.native(), [&] {
    mu_.AssertHeld();
    return closed_ || !entries_.empty();
  });
  if (entries_.empty()) return std::nullopt;
  LogEntry entry = std::move(entries_.front());
  entries_.pop_front();
  // The full queue's waiters hold the old signal; later ones need an unraised one, or they would
  // spin.
  room_->Raise();
  room_ = std::make_shared<CancellationSignal>();
  return entry;
}

void StatusQueue::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  not_empty_.notify_all();
  room_->Raise();
}

std::size_t StatusQueue::Size() const {
  MutexLock lock(mu_);
  return entries_.size();
}

StatusConsumer::StatusConsumer(StatusQueue& queue) : queue_(queue) {
  // Without a thread the entries are not written; writers then drop theirs after
  // their patience and warn, which says what is going on.
  Result<std::thread> started = StartThread([this] {
    while (std::optional<LogEntry> entry = queue_.Receive()) {
      console::Info(entry->Message, {{"executionID", entry->ExecutionID}});
    }
  });
  if (started.ok()) thread_ = std::move(started).value();
}

StatusConsumer::~StatusConsumer() {
  queue_.Close();
  if (thread_.joinable()) thread_.join();
}

void SendStatus(StatusQueue& queue, Clock::Duration patience, const std::string& executionID,
                const std::string& message) {
  if (!queue.Send(LogEntry{executionID, message}, patience)) {
    console::Warn("Status queue full; entry dropped",
                  {{"executionID", executionID}, {"message", message}});
  }
}

}  // namespace brindle::docker

#include "docker/status_queue.h"

#include <thread>

#include "util/console.h"

namespace brindle::docker {

bool StatusQueue::Send(LogEntry entry, std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!notFull_.wait_for(lock, patience, [&] { return entries_.size() < capacity_; })) return false;
  entries_.push_back(std::move(entry));
  notEmpty_.notify_one();
  return true;
}

LogEntry StatusQueue::Receive() {
  std::unique_lock<std::mutex> lock(mu_);
  notEmpty_.wait(lock, [&] { return !entries_.empty(); });
  LogEntry entry = std::move(entries_.front());
  entries_.pop_front();
  notFull_.notify_one();
  return entry;
}

std::size_t StatusQueue::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

StatusQueue& logChan() {
  // Never destroyed: the consumer blocks on it until the process ends.
  static StatusQueue* const queue = [] {
    auto* q = new StatusQueue(kStatusQueueCapacity);
    std::thread([q] {
      for (;;) {
        const LogEntry entry = q->Receive();
        console::Info(entry.Message, {{"executionID", entry.ExecutionID}});
      }
    }).detach();
    return q;
  }();
  return *queue;
}

void SendStatus(const std::string& executionID, const std::string& message) {
  if (!logChan().Send(LogEntry{executionID, message}, kStatusPatience)) {
    console::Warn("Status queue full; entry dropped",
                  {{"executionID", executionID}, {"message", message}});
  }
}

}  // namespace brindle::docker

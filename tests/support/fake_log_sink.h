// A LogSink that records what an execution frame does with it: every entry
// (end-marked ones shown with " [end]") and every flush, and that can run a
// hook at each flush (to hold it, or to look at the frame's state).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/log_sink.h"

namespace brindle::testing {

class FakeLogSink : public LogSink {
 public:
  // Runs at every flush, before it is recorded; set it before the frame runs.
  std::function<void(const std::string& executionID)> on_flush;

  void addLog(const std::string& executionID, std::string_view message, bool isLast) override {
    std::shared_ptr<CancellationSignal> wake;
    {
      std::lock_guard lock(mu_);
      entries_.push_back(executionID + ": " + std::string(message) + (isLast ? " [end]" : ""));
      if (isLast) wake = std::move(wakes_[executionID]);
    }
    if (wake) wake->Raise();
  }
  void addLogs(const std::string& executionID,
               std::span<const std::string_view> messages) override {
    for (std::string_view message : messages) addLog(executionID, message, false);
  }
  void flushLogs(const std::string& executionID) override {
    if (on_flush) on_flush(executionID);
    std::lock_guard lock(mu_);
    flushes_.push_back(executionID);
  }
  void WatchFlush(const std::string& executionID,
                  std::shared_ptr<CancellationSignal> wake) override {
    std::lock_guard lock(mu_);
    wakes_[executionID] = std::move(wake);
  }
  bool HasUndelivered(const std::string&) override { return false; }
  bool WaitForRoom(const std::string&, const CancellationSignal&) override { return true; }

  std::vector<std::string> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<std::string> flushes() const {
    std::lock_guard lock(mu_);
    return flushes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> entries_;
  std::vector<std::string> flushes_;
  std::map<std::string, std::shared_ptr<CancellationSignal>> wakes_;
};

}  // namespace brindle::testing

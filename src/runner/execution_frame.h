// The frame every execution runs in: the registry of active executions, a
// cancellation signal, a 1-second ticker and the log flusher task.
//
// RunInExecutionFrame(id, body): AddExecution, create the signal, start the ticker
// and the flusher, run body(signal); then, on every way out, stop the ticker,
// raise the signal (the flusher makes its final flush) and RemoveExecution. The
// body's own releases (RAII objects it owns) run before the ticker stops. The call
// returns without waiting for the final flush.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace brindle {

class ExecutionManager {
 public:
  void AddExecution(const std::string& id);
  void RemoveExecution(const std::string& id);
  bool IsActive(const std::string& id);  // for tests and diagnostics

 private:
  std::shared_mutex mu_;
  std::map<std::string, bool> activeExecutions;  // guarded by mu_
};

ExecutionManager& executionManager();

// One-shot signal; raising again has no effect. Waitable together with a deadline.
class CancellationSignal {
 public:
  void Raise();
  bool Raised() const;
  // Waits until raised or until the deadline; returns Raised().
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;  // guarded by mu_
};

void RunInExecutionFrame(const std::string& executionID,
                         const std::function<void(const std::shared_ptr<CancellationSignal>&)>& body);

}  // namespace brindle

/*
 * Cancelling and ending race for one mutex: Cancel and ClaimEnd each refuse once the other has
 * won. A CancelWatch parks a thread on the signal to run its action.
 */
#include "util/execution_cancel.h"

#include "util/thread.h"

namespace brindle {

bool ExecutionCancel::Cancel(std::string reason) {
  {
    std::lock_guard lock(mu_);
    if (ended_ || cancelled_) return false;
    cancelled_ = true;
    reason_ = std::move(reason);
  }
  // Raised after mu_ is released and reason_ is set, so a woken waiter can read both at once.
  signal_.Raise();
  return true;
}

bool ExecutionCancel::ClaimEnd() {
  std::lock_guard lock(mu_);
  if (cancelled_) return false;
  ended_ = true;
  return true;
}

bool ExecutionCancel::Cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

std::string ExecutionCancel::reason() const {
  std::lock_guard lock(mu_);
  return reason_;
}

std::string CancelledEntry(const std::string& reason) { return "Execution cancelled: " + reason; }

CancelWatch::CancelWatch(const CancellationSignal& signal, std::function<void()> action)
    : signal_(signal) {
  Result<std::thread> started = StartThread([this, action = std::move(action)] {
    if (signal_.WaitWhileNot([this] { return over_.load(); })) action();
  });
  if (started.ok()) thread_ = std::move(started).value();
}

CancelWatch::~CancelWatch() {
  // Set before Notify, so the woken thread finds the watch over.
  over_ = true;
  signal_.Notify();
  if (thread_.joinable()) thread_.join();
}

}  // namespace brindle

/*
 * Settles under one mutex whether a cancel or the normal end of an execution comes first; the
 * loser gets false.
 */
#include "job/cancel.h"

namespace brindle::job {

bool ExecutionCancel::Cancel(std::string reason, Outcome outcome) {
  {
    MutexLock lock(mu_);
    if (ended_ || cancelled_) return false;
    cancelled_ = true;
    reason_ = std::move(reason);
    outcome_ = outcome;
  }
  // Raised after the fields are set and the lock is released, so a woken waiter can read the
  // reason at once.
  signal_.Raise();
  return true;
}

bool ExecutionCancel::ClaimEnd() {
  MutexLock lock(mu_);
  if (cancelled_) return false;
  ended_ = true;
  return true;
}

bool ExecutionCancel::Cancelled() const {
  MutexLock lock(mu_);
  return cancelled_;
}

std::string ExecutionCancel::reason() const {
  MutexLock lock(mu_);
  return reason_;
}

Outcome ExecutionCancel::outcome() const {
  MutexLock lock(mu_);
  return outcome_;
}

std::string CancelledEntry(const std::string& reason) { return "Execution cancelled: " + reason; }

}  // namespace brindle::job

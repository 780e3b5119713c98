#include "util/cancellation.h"

#include "util/deadline_wait.h"

namespace brindle {

void CancellationSignal::Raise() {
  {
    MutexLock lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool CancellationSignal::Raised() const {
  MutexLock lock(mu_);
  return raised_;
}

bool CancellationSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  MutexLock lock(mu_);
  // The flusher passes time_point::min() for a pending tick.
  return WaitUntilDeadline(cv_, lock.native(), deadline, [this] {
    mu_.AssertHeld();
    return raised_;
  });
}

bool CancellationSignal::WaitWhileNot(const std::function<bool()>& wake) const {
  MutexLock lock(mu_);
  cv_.wait(lock.native(), [&] {
    mu_.AssertHeld();
    return raised_ || wake();
  });
  return raised_;
}

void CancellationSignal::Notify() const {
  // Taking the lock orders this after a waiter's check of its condition, so the
  // notification cannot fall between that check and the wait.
  { MutexLock lock(mu_); }
  cv_.notify_all();
}

}  // namespace brindle

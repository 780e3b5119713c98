/*
 * Keeps simulated time in an atomic counter beside a list of the waits in progress. WaitUntil
 * lists itself, blocks on the caller's signal and then unlists itself. Advance moves the counter
 * and notifies the signals whose deadlines have come.
 */
#include "support/fake_clock.h"

#include <algorithm>

namespace brindle::testing {

FakeClock::FakeClock() : now_(Duration(std::chrono::hours(1000)).count()) {}

Clock::TimePoint FakeClock::Now() const { return TimePoint(Duration(now_.load())); }

bool FakeClock::WaitUntil(const CancellationSignal& signal, TimePoint deadline) const {
  {
    std::lock_guard lock(mu_);
    waiters_.push_back({&signal, deadline});
  }
  changed_.notify_all();
  const bool raised = signal.WaitWhileNot([&] { return Now() >= deadline; });
  {
    std::lock_guard lock(mu_);
    // Two threads may list the same signal and deadline; such entries are alike, so erasing either
    // is right.
    const auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) {
      return w.signal == &signal && w.deadline == deadline;
    });
    if (it != waiters_.end()) waiters_.erase(it);
  }
  changed_.notify_all();
  return raised;
}

void FakeClock::Advance(Duration span) {
  // A wait can't unlist itself and return while mu_ is held, so the signal pointers stay valid
  // through the loop.
  std::lock_guard lock(mu_);
  now_ += span.count();
  const TimePoint now = Now();
  for (const Waiter& w : waiters_) {
    if (w.deadline <= now) w.signal->Notify();
  }
}

std::size_t FakeClock::BlockedLocked() const {
  // Waits already due or raised may still be listed; leaving them out keeps WaitForWaiters from
  // counting a thread that is about to wake.
  const TimePoint now = Now();
  return static_cast<std::size_t>(
      std::count_if(waiters_.begin(), waiters_.end(),
                    [&](const Waiter& w) { return w.deadline > now && !w.signal->Raised(); }));
}

bool FakeClock::WaitForWaiters(std::size_t n) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return BlockedLocked() >= n; });
}

std::size_t FakeClock::Waiters() const {
  std::lock_guard lock(mu_);
  return BlockedLocked();
}

}  // namespace brindle::testing

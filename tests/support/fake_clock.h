// A Clock for tests whose time moves only when the test says so. Threads that
// wait on it (the runner loop's interval, the frame's ticker, a status queue's
// patience, ...) stay blocked until Advance() carries the clock past their
// deadline or their signal is raised; WaitForWaiters() lets a test wait until
// the code under test has reached its next wait, so no test needs a sleep.
//
// Threads: every member is safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

#include "util/clock.h"

namespace brindle::testing {

class FakeClock : public Clock {
 public:
  // Starts at an arbitrary, fixed point, far from the ends of the range.
  FakeClock();

  TimePoint Now() const override;
  bool WaitUntil(const CancellationSignal& signal, TimePoint deadline) const override;

  // Moves the time on and wakes every waiter whose deadline it reaches.
  void Advance(Duration span);
  // Waits until at least n threads are blocked on this clock (deadline still
  // ahead, signal not raised). Gives up, returning false, after a minute of real
  // time: a safety net for a failing test, never reached by a passing one.
  bool WaitForWaiters(std::size_t n) const;
  // Threads blocked on this clock right now.
  std::size_t Waiters() const;

 private:
  struct Waiter {
    const CancellationSignal* signal;
    TimePoint deadline;
  };
  std::size_t BlockedLocked() const;

  std::atomic<Duration::rep> now_;  // read without the lock by waiters' conditions
  mutable std::mutex mu_;           // taken before any signal's own lock, never after
  mutable std::condition_variable changed_;
  mutable std::vector<Waiter> waiters_;  // guarded by mu_
};

}  // namespace brindle::testing

// CancellationSignal: a one-shot signal. Raising it again has no effect; any
// number of threads can wait for it, alone or together with a deadline (a Clock,
// util/clock.h, does that for waits that tests must be able to drive).
//
// Threads: every member is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "util/mutex.h"

namespace brindle {

class CancellationSignal {
 public:
  void Raise();
  bool Raised() const;
  // Waits until raised or until the steady clock reaches `deadline`; returns Raised().
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  // Waits until raised or `wake` returns true; `wake` is checked under the
  // signal's lock, first and after each Notify(). Returns Raised(). For clocks
  // whose time is not the machine's.
  bool WaitWhileNot(const std::function<bool()>& wake) const;
  // Makes the waiters of WaitWhileNot check their condition again.
  void Notify() const;

 private:
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ GUARDED_BY(mu_) = false;
};

}  // namespace brindle

// CancellationSignal: a one-shot signal. Raising it again has no effect; any
// number of threads can wait for it, alone or together with a deadline.
//
// Threads: every member is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace brindle {

class CancellationSignal {
 public:
  void Raise();
  bool Raised() const;
  // Waits until raised or until the steady clock reaches `deadline`; returns Raised().
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;  // guarded by mu_
};

}  // namespace brindle

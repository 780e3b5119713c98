// Waiting on a condition variable until a steady-clock deadline.
//
// libstdc++ built for mingw-w64 has no clock-aware condition wait: wait_until
// turns a steady deadline into a system_clock one by adding its distance from
// now, which overflows at the extremes. A deadline of time_point::min() then
// blocks until the next notification instead of returning at once. So the
// library is never handed a deadline that is not in the future, and far
// deadlines are approached in bounded steps.
//
// Threads: call with `lock` held on the mutex the notifying side uses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace brindle {

// Waits until ready() holds or the deadline has passed; returns ready().
template <typename Predicate>
bool WaitUntilDeadline(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                       std::chrono::steady_clock::time_point deadline, Predicate ready) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kLongestStep = std::chrono::hours(24);
  while (!ready()) {
    const auto now = Clock::now();
    if (deadline <= now) return false;
    cv.wait_until(lock, deadline - now > kLongestStep ? now + kLongestStep : deadline);
  }
  return true;
}

}  // namespace brindle

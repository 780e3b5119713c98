// Clock: where the program's waits measure their time. Every wait for a time
// limit of the program's own (the runner loop's interval, the frame's ticker, the
// output grace, the pauses, the status queue's patience) goes through a Clock,
// so tests can run them on a fake clock and advance it instead of sleeping.
// Limits that libcurl enforces itself run in real time; tests give those small
// values instead.
//
// WaitUntil waits for a cancellation signal together with a deadline of the
// clock: the signal is how a waiting thread is told to stop early.
//
// Threads: clocks are safe from any thread.
#pragma once

#include <chrono>

#include "util/cancellation.h"

namespace brindle {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Waits until `signal` is raised or Now() reaches `deadline`; returns whether
  // the signal was raised.
  virtual bool WaitUntil(const CancellationSignal& signal, TimePoint deadline) const = 0;

  // The same for a span from now; a span too long to add saturates to "for ever".
  bool WaitFor(const CancellationSignal& signal, Duration span) const {
    return WaitUntil(signal, After(Now(), span));
  }
  // `t` + `span` without overflowing: the largest time point when it would.
  static TimePoint After(TimePoint t, Duration span) {
    if (span > TimePoint::max() - t) return TimePoint::max();
    return t + span;
  }
};

// The steady clock of the machine.
class SteadyClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(const CancellationSignal& signal, TimePoint deadline) const override {
    return signal.WaitUntil(deadline);
  }
};

}  // namespace brindle

// How an execution ended, as a value: the executor knows it when it closes the
// execution's log and hands it on with the closing entry, so whoever counts
// outcomes (the metrics) reads this value and never the entry's text.
//
// Threads: plain values; an OutcomeObserver must be safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace brindle::job {

// The order is the label order of the metrics' exposition.
enum class Outcome : int { kSucceeded, kFailed, kCancelled, kTimedOut, kRefused };
inline constexpr int kOutcomeCount = 5;

// Learns how each execution ended, once, when its log is closed (or, for a job
// refused before it ran, when it is refused).
class OutcomeObserver {
 public:
  virtual void ExecutionClosed(const std::string& executionID, Outcome outcome) = 0;
  // What the output rules did to the execution's log, told once just before
  // ExecutionClosed: whether the log limit was reached, the output bytes it kept
  // from the server, and the secret values masked.
  virtual void OutputShaped(bool limit_reached, std::uint64_t bytes_omitted,
                            std::uint64_t values_masked) {
    (void)limit_reached, (void)bytes_omitted, (void)values_masked;
  }

 protected:
  ~OutcomeObserver() = default;
};

}  // namespace brindle::job

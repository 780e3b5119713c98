// The frame every execution runs in: the registry of active executions, a
// cancellation signal, a 1-second ticker and the log flusher task.
//
// RunInExecutionFrame(id, body): AddExecution, create the signal, start the ticker
// and the flusher, run body(signal); then, on every way out, stop the ticker,
// raise the signal (the flusher makes its final flush) and RemoveExecution. The
// body's own releases (RAII objects it owns) run before the ticker stops. The call
// returns without waiting for the final flush.
//
// Threads: ExecutionManager is safe from any thread (a writer lock around each
// map update). The flusher runs on a detached thread that owns everything it
// touches (shared signal and ticker state, a copy of the flush function), so it
// may outlive the frame's caller safely.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "util/cancellation.h"

namespace brindle {

class ExecutionManager {
 public:
  void AddExecution(const std::string& id);
  void RemoveExecution(const std::string& id);
  bool IsActive(const std::string& id);  // for tests and diagnostics

 private:
  std::shared_mutex mu_;
  std::map<std::string, bool> activeExecutions;  // guarded by mu_
};

ExecutionManager& executionManager();

using FrameBody = std::function<void(const std::shared_ptr<CancellationSignal>&)>;

void RunInExecutionFrame(const std::string& executionID, const FrameBody& body);

// Knobs for tests: the tick period and the flush (default: flushLogs).
struct FrameOptions {
  std::chrono::nanoseconds tickPeriod = std::chrono::seconds(1);
  std::function<void(const std::string& executionID)> flush;
};
void RunInExecutionFrame(const std::string& executionID, const FrameBody& body,
                         FrameOptions options);

// The ticker's timing rule as a pure step, so it can be tested without a clock.
// Ticks fall due at start + k * period. A tick that falls due while the flusher
// is busy waits, but at most one does; later ones are dropped.
class TickSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  TickSchedule(Clock::time_point start, Clock::duration period);

  // When the flusher should next wake for a tick (now, if one is pending).
  Clock::time_point NextWake() const;
  // The flusher takes the tick it woke for (call only when now >= NextWake());
  // ticks that fell due meanwhile beyond that one are dropped.
  void TakeTick(Clock::time_point now);
  // The flush the tick started has ended at `now`.
  void FlushDone(Clock::time_point now);

 private:
  Clock::duration period_;
  void SkipPast(Clock::time_point t);  // next_ = the first tick after t

  Clock::time_point next_;  // the first tick not yet fallen due
  bool pending_ = false;    // one tick fell due during the last flush
};

}  // namespace brindle

// The frame every execution runs in: the registry of active executions, a
// cancellation signal, a ticker and the log flusher task, and the execution's
// log as its executor sees it.
//
// RunInExecutionFrame(id, cancel, deps, body): enter the ID, create the signal,
// start the ticker and the flusher, run body(log); then, on every way out, stop
// the ticker, raise the signal (the flusher makes its final flush) and remove
// the ID from the registry. The log closes with the executor's end-marked entry,
// which carries the outcome to the observer; a cancelled execution's log closes
// with the cancel entry instead, once the body returns. An ID that is already
// active is refused before any of that: one entry saying so, flushed at once
// and not end-marked (the running execution's log is the one that ends under
// that ID), and the refusal is the outcome. The body's own releases (RAII
// objects it owns) run before the ticker stops. The call returns without
// waiting for the final flush: the flusher runs on a thread of the task owner,
// which joins it later.
//
// The end-marked entry wakes the flusher for one extra flush at once, as a tick
// would, so it reaches the server while the body still cleans up. Lines the
// server could not take keep the flusher going after the final flush, once per
// tick period, until they are delivered or given up, or the stop signal rises.
//
// Threads: ExecutionManager is safe from any thread (a writer lock around each
// map update). The flusher owns what it shares with the frame (the signal and
// the ticker state, by shared_ptr; a copy of the deps); the registry, the log
// sink, the task owner and the clock must outlive the flusher, which the
// runtime arranges by joining its execution set first. The log handed to the
// body is safe from any thread and lives as long as the body runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "job/cancel.h"
#include "job/log.h"
#include "job/masker.h"
#include "job/outcome.h"
#include "server/log_sink.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/mutex.h"

namespace brindle {

class ExecutionManager {
 public:
  void AddExecution(const std::string& id);
  // Enters `id` unless it is present already; whether it was entered.
  bool TryAddExecution(const std::string& id);
  void RemoveExecution(const std::string& id);
  bool IsActive(const std::string& id);  // for tests and diagnostics

 private:
  SharedMutex mu_;
  std::map<std::string, bool> activeExecutions GUARDED_BY(mu_);
};

// Starts the threads that an execution leaves running when its entry operation
// returns (its log flusher); the owner joins them.
class TaskOwner {
 public:
  virtual ~TaskOwner() = default;
  // Runs `task` on a thread of the owner's; an error when no thread can be started.
  virtual Error Spawn(std::function<void()> task) = 0;
};

// What a frame uses; every referent must outlive the flusher.
struct FrameDeps {
  ExecutionManager& registry;
  TaskOwner& tasks;
  const Clock& clock;
  Clock::Duration tick_period;
  LogSink& logs;  // the runtime's logBufferManager in the program
  // Optional. Learns the outcome when the log closes (the execution's metrics).
  job::OutcomeObserver* outcomes = nullptr;
  // Optional. Ends the wait for lines that still wait for delivery (the
  // runtime's stop signal).
  const CancellationSignal* stop = nullptr;
};

// The executor's work, given the execution's log.
using FrameBody = std::function<void(job::ExecutionLog& log)>;

// What an execution's log does to its entries: the log limit on output lines,
// and the job's secrets masked in every entry (first, so the limit counts and
// keeps masked text only).
struct OutputShaping {
  job::OutputRules rules;
  const job::SecretMatcher* matcher = nullptr;  // null: nothing to mask
  std::vector<std::string> too_short;           // env_vars left unmasked: one entry names them
};

// When no thread can be started for the flusher, the body runs without ticks and
// the final flush runs on the calling thread, right after the signal is raised.
void RunInExecutionFrame(const std::string& executionID, job::ExecutionCancel& cancel,
                         const FrameDeps& deps, const FrameBody& body,
                         const OutputShaping& shaping = {});

// The ticker's timing rule as a pure step, so it can be tested without a clock.
// Ticks fall due at start + k * period. A tick that falls due while the flusher
// is busy waits, but at most one does; later ones are dropped.
class TickSchedule {
 public:
  using TimePoint = Clock::TimePoint;
  using Duration = Clock::Duration;
  TickSchedule(TimePoint start, Duration period);

  // When the flusher should next wake for a tick (now, if one is pending).
  TimePoint NextWake() const;
  // The flusher takes the tick it woke for (call only when now >= NextWake());
  // ticks that fell due meanwhile beyond that one are dropped.
  void TakeTick(TimePoint now);
  // The flush the tick started has ended at `now`.
  void FlushDone(TimePoint now);

 private:
  Duration period_;
  void SkipPast(TimePoint t);  // next_ = the first tick after t

  TimePoint next_;        // the first tick not yet fallen due
  bool pending_ = false;  // one tick fell due during the last flush
};

}  // namespace brindle

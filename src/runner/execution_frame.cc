#include "runner/execution_frame.h"

#include <atomic>
#include <mutex>

#include "util/quote.h"
#include "util/scope_guard.h"

namespace brindle {

void ExecutionManager::AddExecution(const std::string& id) {
  std::unique_lock lock(mu_);
  activeExecutions[id] = true;
}

bool ExecutionManager::TryAddExecution(const std::string& id) {
  std::unique_lock lock(mu_);
  return activeExecutions.emplace(id, true).second;
}

void ExecutionManager::RemoveExecution(const std::string& id) {
  std::unique_lock lock(mu_);
  activeExecutions.erase(id);
}

bool ExecutionManager::IsActive(const std::string& id) {
  std::shared_lock lock(mu_);
  return activeExecutions.count(id) != 0;
}

TickSchedule::TickSchedule(TimePoint start, Duration period)
    : period_(period), next_(start + period) {}

TickSchedule::TimePoint TickSchedule::NextWake() const {
  return pending_ ? TimePoint::min() : next_;
}

void TickSchedule::SkipPast(TimePoint t) {
  if (t < next_) return;
  const auto missed = (t - next_) / period_ + 1;
  next_ += missed * period_;
}

void TickSchedule::TakeTick(TimePoint now) {
  pending_ = false;
  SkipPast(now);
}

void TickSchedule::FlushDone(TimePoint now) {
  if (next_ <= now) {
    pending_ = true;
    SkipPast(now);
  }
}

namespace {

// The ticker as the flusher sees it; stopping it is final and wins over any
// pending tick.
struct TickerState {
  std::atomic<bool> stopped{false};
};

void RunFlusher(const std::string& id, const CancellationSignal& signal,
                const CancellationSignal& end_marked, const TickerState& ticker,
                const FrameDeps& deps) {
  const Clock& clock = deps.clock;
  TickSchedule schedule(clock.Now(), deps.tick_period);
  bool end_flushed = false;
  for (;;) {
    const auto wake = ticker.stopped ? Clock::TimePoint::max() : schedule.NextWake();
    // `end_marked` is raised with `signal` too, so either wakes this wait.
    if (clock.WaitUntil(end_flushed ? signal : end_marked, wake)) {
      if (signal.Raised()) break;
      end_flushed = true;
      deps.flush(id);  // the end-marked entry, at once
      continue;
    }
    if (ticker.stopped) continue;  // no tick after the ticker stopped
    schedule.TakeTick(clock.Now());
    deps.flush(id);
    schedule.FlushDone(clock.Now());
  }
  deps.flush(id);  // the final flush, after the end-marked entry
  if (!deps.undelivered) return;
  const CancellationSignal never;
  const CancellationSignal& stop = deps.stop != nullptr ? *deps.stop : never;
  while (deps.undelivered(id)) {
    const bool stopping = clock.WaitFor(stop, deps.tick_period);
    deps.flush(id);
    if (stopping) break;
  }
}

}  // namespace

void RunInExecutionFrame(const std::string& executionID, const FrameBody& body,
                         const FrameDeps& deps, ExecutionCancel* cancel) {
  // Two executions of one ID would share a directory and a registry entry, and
  // the first to end would pull both from under the other.
  if (!deps.registry.TryAddExecution(executionID)) {
    deps.log_last(executionID, "Execution ID " + QuoteText(executionID) + " is already running");
    // The running execution's flusher may have made its final flush already;
    // this entry must not wait for one.
    deps.flush(executionID);
    return;
  }
  ScopeGuard deregister([&] { deps.registry.RemoveExecution(executionID); });

  auto signal = std::make_shared<CancellationSignal>();
  auto end_marked = std::make_shared<CancellationSignal>();
  bool flusher_running = false;
  ScopeGuard raise_signal([&] {
    if (deps.watch_end) deps.watch_end(executionID, nullptr);
    signal->Raise();
    end_marked->Raise();
    if (!flusher_running) deps.flush(executionID);
  });

  auto ticker = std::make_shared<TickerState>();
  ScopeGuard stop_ticker([&] { ticker->stopped = true; });

  // The flusher keeps copies of the functions: the frame's deps may be a temporary.
  flusher_running = !deps.tasks.Spawn([id = executionID, signal, end_marked, ticker, deps] {
    RunFlusher(id, *signal, *end_marked, *ticker, deps);
  });
  if (flusher_running && deps.watch_end) deps.watch_end(executionID, end_marked);

  body(signal);
  if (cancel != nullptr && !cancel->ClaimEnd())
    deps.log_last(executionID, CancelledEntry(cancel->reason()));
}

}  // namespace brindle

#include "runner/execution_frame.h"

#include <atomic>
#include <thread>

#include "runner/log_pipeline.h"
#include "util/deadline_wait.h"

namespace brindle {

void ExecutionManager::AddExecution(const std::string& id) {
  std::unique_lock lock(mu_);
  activeExecutions[id] = true;
}

void ExecutionManager::RemoveExecution(const std::string& id) {
  std::unique_lock lock(mu_);
  activeExecutions.erase(id);
}

bool ExecutionManager::IsActive(const std::string& id) {
  std::shared_lock lock(mu_);
  return activeExecutions.count(id) != 0;
}

ExecutionManager& executionManager() {
  static ExecutionManager manager;
  return manager;
}

void CancellationSignal::Raise() {
  {
    std::lock_guard lock(mu_);
    raised_ = true;
  }
  cv_.notify_all();
}

bool CancellationSignal::Raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

bool CancellationSignal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  // The flusher passes time_point::min() for a pending tick.
  return WaitUntilDeadline(cv_, lock, deadline, [this] { return raised_; });
}

TickSchedule::TickSchedule(Clock::time_point start, Clock::duration period)
    : period_(period), next_(start + period) {}

TickSchedule::Clock::time_point TickSchedule::NextWake() const {
  return pending_ ? Clock::time_point::min() : next_;
}

void TickSchedule::SkipPast(Clock::time_point t) {
  if (t < next_) return;
  const auto missed = (t - next_) / period_ + 1;
  next_ += missed * period_;
}

void TickSchedule::TakeTick(Clock::time_point now) {
  pending_ = false;
  SkipPast(now);
}

void TickSchedule::FlushDone(Clock::time_point now) {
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

void RunFlusher(std::string id, std::shared_ptr<CancellationSignal> signal,
                std::shared_ptr<TickerState> ticker, std::chrono::nanoseconds period,
                std::function<void(const std::string&)> flush) {
  using Clock = TickSchedule::Clock;
  TickSchedule schedule(Clock::now(), std::chrono::duration_cast<Clock::duration>(period));
  for (;;) {
    const auto wake = ticker->stopped ? Clock::time_point::max() : schedule.NextWake();
    if (signal->WaitUntil(wake)) break;
    if (ticker->stopped) continue;  // no tick after the ticker stopped
    schedule.TakeTick(Clock::now());
    flush(id);
    schedule.FlushDone(Clock::now());
  }
  flush(id);  // the final flush, after the end-marked entry
}

// Runs on every way out of the frame, in reverse order of arrangement.
template <typename F>
class Deferred {
 public:
  explicit Deferred(F f) : f_(std::move(f)) {}
  ~Deferred() { f_(); }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;

 private:
  F f_;
};

}  // namespace

void RunInExecutionFrame(const std::string& executionID, const FrameBody& body,
                         FrameOptions options) {
  if (!options.flush) options.flush = [](const std::string& id) { flushLogs(id); };

  executionManager().AddExecution(executionID);
  Deferred deregister([&] { executionManager().RemoveExecution(executionID); });  // T3

  auto signal = std::make_shared<CancellationSignal>();
  Deferred raise([&] { signal->Raise(); });  // T2

  auto ticker = std::make_shared<TickerState>();
  Deferred stop_ticker([&] { ticker->stopped = true; });  // T1

  std::thread(RunFlusher, executionID, signal, ticker, options.tickPeriod, std::move(options.flush))
      .detach();

  body(signal);
}

void RunInExecutionFrame(const std::string& executionID, const FrameBody& body) {
  RunInExecutionFrame(executionID, body, FrameOptions{});
}

}  // namespace brindle

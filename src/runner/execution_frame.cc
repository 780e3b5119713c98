#include "runner/execution_frame.h"

#include <atomic>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "job/log_limit.h"
#include "job/secrets.h"
#include "util/mutex.h"
#include "util/quote.h"
#include "util/scope_guard.h"

namespace brindle {

void ExecutionManager::AddExecution(const std::string& id) {
  WriterLock lock(mu_);
  activeExecutions[id] = true;
}

bool ExecutionManager::TryAddExecution(const std::string& id) {
  WriterLock lock(mu_);
  return activeExecutions.emplace(id, true).second;
}

void ExecutionManager::RemoveExecution(const std::string& id) {
  WriterLock lock(mu_);
  activeExecutions.erase(id);
}

bool ExecutionManager::IsActive(const std::string& id) {
  ReaderLock lock(mu_);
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

// What the frame and its flusher share: the ticker's stop, the frame's end, and
// the signal the flusher waits on now, which the log sink raises when a flush
// is due early and the frame's end raises for the final flush.
class FlusherState {
 public:
  // A fresh signal to wait on; null once the frame has ended.
  std::shared_ptr<CancellationSignal> Arm() {
    MutexLock lock(mu_);
    if (ended_) return nullptr;
    wake_ = std::make_shared<CancellationSignal>();
    return wake_;
  }
  void End() {
    std::shared_ptr<CancellationSignal> wake;
    {
      MutexLock lock(mu_);
      ended_ = true;
      wake = wake_;
    }
    if (wake) wake->Raise();
  }
  bool ended() {
    MutexLock lock(mu_);
    return ended_;
  }
  std::atomic<bool> ticker_stopped{false};

 private:
  Mutex mu_;
  bool ended_ GUARDED_BY(mu_) = false;
  std::shared_ptr<CancellationSignal> wake_ GUARDED_BY(mu_);
};

void RunFlusher(const std::string& id, FlusherState& state, const FrameDeps& deps) {
  const Clock& clock = deps.clock;
  TickSchedule schedule(clock.Now(), deps.tick_period);
  while (const std::shared_ptr<CancellationSignal> wake = state.Arm()) {
    deps.logs.WatchFlush(id, wake);
    const auto next = state.ticker_stopped ? Clock::TimePoint::max() : schedule.NextWake();
    if (clock.WaitUntil(*wake, next)) {
      if (state.ended()) break;
      deps.logs.flushLogs(id);  // due before the tick: the end-marked entry, or much waiting
      continue;
    }
    if (state.ticker_stopped) continue;  // no tick after the ticker stopped
    schedule.TakeTick(clock.Now());
    deps.logs.flushLogs(id);
    schedule.FlushDone(clock.Now());
  }
  deps.logs.WatchFlush(id, nullptr);
  deps.logs.flushLogs(id);  // the final flush, after the end-marked entry
  const CancellationSignal never;
  const CancellationSignal& stop = deps.stop != nullptr ? *deps.stop : never;
  while (deps.logs.HasUndelivered(id)) {
    const bool stopping = clock.WaitFor(stop, deps.tick_period);
    deps.logs.flushLogs(id);
    if (stopping) break;
  }
}

// The execution's log as its executor sees it: entries go to the sink under the
// execution's ID, masked, the job's output lines through the log limit, and the
// one end-marked entry carries the outcome.
class FrameLog final : public job::ExecutionLog {
 public:
  FrameLog(const std::string& id, LogSink& logs, job::ExecutionCancel& cancel,
           job::OutcomeObserver* outcomes, const OutputShaping& shaping)
      : id_(id),
        logs_(logs),
        cancel_(cancel),
        outcomes_(outcomes),
        matcher_(shaping.matcher),
        shaped_(matcher_ != nullptr || shaping.rules.limit != 0),
        limiter_(
            [this](std::string_view line) {
              mu_.AssertHeld();  // the limiter runs under mu_
              Collect(line);
            },
            shaping.rules.limit, shaping.rules.limit_text) {}

  void Add(std::string_view message) override {
    MutexLock lock(mu_);
    const std::string_view masked = Masked(message);
    Send({&masked, 1});
  }

  void OutputLines(std::span<const std::string_view> lines) override {
    MutexLock lock(mu_);
    if (!shaped_) {
      Send(lines);  // nothing to mask or limit: the lines go on as they are
      return;
    }
    for (std::string_view line : lines) limiter_.Line(Masked(line));
    SendCollected();
  }

  bool Close(job::Outcome outcome, std::string_view message) override {
    if (!Claim()) return false;
    End(outcome, message);
    return true;
  }

  // Once the body has returned: a cancel that came before the executor closed
  // the log closes it with the cancel entry.
  void CloseCancelled() {
    if (!Claim() && cancel_.Cancelled() && TakeCancelClose())
      End(cancel_.outcome(), job::CancelledEntry(cancel_.reason()));
  }

 private:
  // Longer lines go on alone rather than being copied (Collect).
  static constexpr std::size_t kLongLine = std::size_t{64} << 10;

  // The executor's claim on the end-marked entry; false when closed or cancelled.
  bool Claim() {
    MutexLock lock(mu_);
    if (closed_ || !cancel_.ClaimEnd()) return false;
    closed_ = true;
    return true;
  }
  bool TakeCancelClose() {
    MutexLock lock(mu_);
    return !std::exchange(closed_, true);
  }
  void End(job::Outcome outcome, std::string_view message) {
    {
      MutexLock lock(mu_);
      limiter_.Finish();  // what the limit held back goes before the end
      SendCollected();
      logs_.addLog(id_, Masked(message), true);
      if (outcomes_ != nullptr)
        outcomes_->OutputShaped(limiter_.reached(), limiter_.omitted_bytes(), masked_);
    }
    if (outcomes_ != nullptr) outcomes_->ExecutionClosed(id_, outcome);
  }
  // The text with the job's secrets masked; valid until the next call.
  std::string_view Masked(std::string_view text) REQUIRES(mu_) {
    if (matcher_ == nullptr) return text;
    const auto result = matcher_->Mask(text, scratch_);
    masked_ += result.count;
    return result.text;
  }
  // An output that the server cannot take for now waits, rather than being
  // dropped, until it can or a cancel ends the job.
  void Send(std::span<const std::string_view> messages) REQUIRES(mu_) {
    if (messages.empty()) return;
    logs_.WaitForRoom(id_, cancel_.signal());
    logs_.addLogs(id_, messages);
  }
  // What the limiter lets through, gathered to be sent at once. Copied: a
  // masked line lives in scratch_ only until the next one. A long line goes
  // on by itself instead, rather than being held twice.
  void Collect(std::string_view line) REQUIRES(mu_) {
    if (line.size() > kLongLine) {
      SendCollected();
      Send({&line, 1});
      return;
    }
    collected_.append(line);
    collected_ends_.push_back(collected_.size());
  }
  void SendCollected() REQUIRES(mu_) {
    collected_views_.clear();
    std::size_t begin = 0;
    for (std::size_t end : collected_ends_) {
      collected_views_.emplace_back(collected_.data() + begin, end - begin);
      begin = end;
    }
    Send(collected_views_);
    collected_.clear();
    collected_ends_.clear();
  }

  const std::string& id_;
  LogSink& logs_;
  job::ExecutionCancel& cancel_;
  job::OutcomeObserver* const outcomes_;
  const job::SecretMatcher* const matcher_;
  const bool shaped_;  // masking or a log limit applies
  Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  job::LogLimiter limiter_ GUARDED_BY(mu_);
  std::string scratch_ GUARDED_BY(mu_);
  std::string collected_ GUARDED_BY(mu_);  // lines back to back
  std::vector<std::size_t> collected_ends_ GUARDED_BY(mu_);
  std::vector<std::string_view> collected_views_ GUARDED_BY(mu_);
  std::uint64_t masked_ GUARDED_BY(mu_) = 0;  // values replaced so far
};

}  // namespace

void RunInExecutionFrame(const std::string& executionID, job::ExecutionCancel& cancel,
                         const FrameDeps& deps, const FrameBody& body,
                         const OutputShaping& shaping) {
  // Two executions of one ID would share a directory and a registry entry, and
  // the first to end would pull both from under the other.
  if (!deps.registry.TryAddExecution(executionID)) {
    // Not end-marked: the server would read it as the end of the running
    // execution's log, which shares the ID.
    deps.logs.addLog(executionID, "Execution ID " + QuoteText(executionID) + " is already running",
                     false);
    // The running execution's flusher may have made its final flush already;
    // this entry must not wait for one.
    deps.logs.flushLogs(executionID);
    if (deps.outcomes != nullptr)
      deps.outcomes->ExecutionClosed(executionID, job::Outcome::kRefused);
    return;
  }
  ScopeGuard deregister([&] { deps.registry.RemoveExecution(executionID); });

  auto state = std::make_shared<FlusherState>();
  bool flusher_running = false;
  ScopeGuard raise_signal([&] {
    state->End();
    if (!flusher_running) deps.logs.flushLogs(executionID);
  });
  ScopeGuard stop_ticker([&] { state->ticker_stopped = true; });

  // The flusher keeps a copy of the deps: the frame's may be a temporary.
  flusher_running =
      !deps.tasks.Spawn([id = executionID, state, deps] { RunFlusher(id, *state, deps); });

  FrameLog log(executionID, deps.logs, cancel, deps.outcomes, shaping);
  if (!shaping.too_short.empty()) log.Add(job::TooShortText(shaping.too_short));
  body(log);
  log.CloseCancelled();
}

}  // namespace brindle

/*
 * Alternates a pass, which makes one fetch or waits for room, with a wait of one interval, until a
 * stop, the job budget or the idle limit ends it. Step records the count and time of the jobs that
 * came, and JobsTaken and IdleDeadline read them to decide the end. These fields have no lock, so
 * Step and Run belong on one thread.
 */
#include "runner/runner_loop.h"

#include <algorithm>

#include "util/console.h"

namespace brindle {

RunnerLoop::RunnerLoop(JobSource& source, JobDispatcher& dispatcher, const Clock& clock,
                       Clock::Duration interval, const CancellationSignal& stop, Capacity capacity,
                       Heartbeat heartbeat)
    : source_(source),
      dispatcher_(dispatcher),
      clock_(clock),
      interval_(interval),
      stop_(stop),
      heartbeat_(std::move(heartbeat)),
      capacity_(capacity) {
  // A period of nothing would beat without ever waiting.
  if (heartbeat_.period <= Clock::Duration::zero()) heartbeat_.period = Clock::Duration::max();
}

void RunnerLoop::Step() {
  Result<Job> fetched = source_.FetchJob(stop_);
  if (stop_.Raised()) return;
  if (!fetched.ok()) {
    console::Info("Fetching job failed", {{"error", fetched.error()}});
    return;
  }
  Job job = std::move(fetched).value();
  ++taken_;
  last_job_at_ = clock_.Now();
  console::Info("Executing job:", {{"JobId", job.ID}});
  const std::string id = job.ID;
  if (Error err = dispatcher_.Dispatch(std::move(job))) {
    console::Err("Failed to start job", {{"JobId", id}, {"error", err}});
  }
}

LoopEnd RunnerLoop::Run() {
  last_job_at_ = clock_.Now();
  for (;;) {
    if (capacity_.max > 0 && capacity_.executions->Running() >= capacity_.max) {
      console::Info("Concurrent job limit reached, waiting for a job to end",
                    {{"max_concurrent_jobs", static_cast<std::int64_t>(capacity_.max)}});
      Beat();
      if (capacity_.executions->WaitForRoom(capacity_.max)) return LoopEnd::kStopped;
    } else {
      Step();
    }
    // Tested before the wait, so the last job of the budget ends the loop without another
    // interval.
    if (JobsTaken()) return LoopEnd::kMaxJobs;
    Beat();
    switch (WaitInterval()) {
      case Wait::kStopped:
        return LoopEnd::kStopped;
      case Wait::kIdle:
        return LoopEnd::kIdle;
      case Wait::kDone:
        break;
    }
  }
}

Clock::TimePoint RunnerLoop::IdleDeadline() const {
  // The limit is tested first because executions may be null when it is off.
  if (capacity_.idle_timeout <= Clock::Duration::zero() || capacity_.executions->Running() > 0)
    return Clock::TimePoint::max();
  // With a limit of 30 s, a job taken at 0 s that ends at 40 s puts the deadline at 70 s. A failed
  // fetch moves neither time.
  const Clock::TimePoint since = std::max(last_job_at_, capacity_.executions->LastEnded());
  return Clock::After(since, capacity_.idle_timeout);
}

RunnerLoop::Wait RunnerLoop::WaitInterval() {
  // Fixed once, so beats do not stretch the interval: with 5 s and a period of 2 s, it beats at 2
  // s and 4 s and is done at 5 s.
  const Clock::TimePoint deadline = Clock::After(clock_.Now(), interval_);
  for (;;) {
    const Clock::TimePoint idle = IdleDeadline();
    if (clock_.Now() >= idle) return Wait::kIdle;
    const Clock::TimePoint beat = Clock::After(clock_.Now(), heartbeat_.period);
    const Clock::TimePoint next = std::min({deadline, beat, idle});
    if (clock_.WaitUntil(stop_, next)) return Wait::kStopped;
    // An idle limit due exactly at the deadline yields to it, so one more pass is made first.
    if (next >= deadline) return Wait::kDone;
    if (next >= beat) Beat();
  }
}

void RunnerLoop::Beat() const {
  if (heartbeat_.beat) heartbeat_.beat();
}

}  // namespace brindle

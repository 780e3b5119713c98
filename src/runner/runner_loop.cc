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
      capacity_(std::move(capacity)) {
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
  console::Info("Executing job:", {{"JobId", job.ID}});
  const std::string id = job.ID;
  if (Error err = dispatcher_.Dispatch(std::move(job))) {
    console::Err("Failed to start job", {{"JobId", id}, {"error", err}});
  }
}

void RunnerLoop::Run() {
  do {
    if (capacity_.max > 0 && capacity_.executions->Running() >= capacity_.max) {
      console::Info("Concurrent job limit reached, waiting for a job to end",
                    {{"max_concurrent_jobs", static_cast<std::int64_t>(capacity_.max)}});
      Beat();
      if (capacity_.executions->WaitForRoom(capacity_.max)) return;
    } else {
      Step();
    }
    Beat();
  } while (!WaitInterval());
}

bool RunnerLoop::WaitInterval() {
  const Clock::TimePoint deadline = Clock::After(clock_.Now(), interval_);
  for (;;) {
    const Clock::TimePoint next = std::min(deadline, Clock::After(clock_.Now(), heartbeat_.period));
    if (clock_.WaitUntil(stop_, next)) return true;
    if (next >= deadline) return false;
    Beat();
  }
}

void RunnerLoop::Beat() const {
  if (heartbeat_.beat) heartbeat_.beat();
}

}  // namespace brindle

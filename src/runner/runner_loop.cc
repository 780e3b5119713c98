#include "runner/runner_loop.h"

#include "util/console.h"

namespace brindle {

RunnerLoop::RunnerLoop(Fetch fetch, Dispatch dispatch, const Clock& clock, Clock::Duration interval,
                       const CancellationSignal& stop, Capacity capacity)
    : fetch_(std::move(fetch)),
      dispatch_(std::move(dispatch)),
      clock_(clock),
      interval_(interval),
      stop_(stop),
      capacity_(std::move(capacity)) {}

void RunnerLoop::Step() {
  Result<Job> fetched = fetch_();
  if (stop_.Raised()) return;
  if (!fetched.ok()) {
    console::Info("Fetching job failed", {{"error", fetched.error()}});
    return;
  }
  Job job = std::move(fetched).value();
  console::Info("Executing job:", {{"JobId", job.ID}});
  const std::string id = job.ID;
  if (Error err = dispatch_(std::move(job))) {
    console::Err("Failed to start job", {{"JobId", id}, {"error", err}});
  }
}

void RunnerLoop::Run() {
  do {
    if (capacity_.max > 0 && capacity_.running() >= capacity_.max) {
      console::Info("Concurrent job limit reached, waiting for a job to end",
                    {{"max_concurrent_jobs", static_cast<std::int64_t>(capacity_.max)}});
      if (capacity_.wait_for_room()) return;
    } else {
      Step();
    }
  } while (!clock_.WaitFor(stop_, interval_));
}

}  // namespace brindle

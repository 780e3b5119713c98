// The owner of every thread the runner starts for its executions: each job's own
// thread and the threads its frame leaves running (the log flusher). It reaps
// threads that have ended as new ones start, says how many executions are
// running, carries the stop signal that executions can see, and joins every
// thread in its destructor, so nothing it started outlives it.
//
// The stop signal is raised by RequestStop and by nothing else; the runner
// loop's waits watch it. Each execution has its own cancel request
// (job/cancel.h), which CancelAll and its time limit raise; waits for
// time limits run on the set's clock.
//
// Threads: every member is safe from any thread, except the destructor, which
// must not run on one of the set's own threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <memory>
#include <optional>
#include <string>

#include "job/cancel.h"
#include "runner/execution_frame.h"
#include "runner/runner_loop.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/mutex.h"

namespace brindle {

class ExecutionSet : public TaskOwner, public RunningExecutions {
 public:
  // How threads are started; tests pass one that fails.
  using ThreadStarter = std::function<Result<std::thread>(std::function<void()>)>;
  // `clock` (nullptr: the machine's steady clock) must outlive the set.
  explicit ExecutionSet(ThreadStarter starter = nullptr, const Clock* clock = nullptr);
  // Waits for every thread the set started.
  ~ExecutionSet() override;
  ExecutionSet(const ExecutionSet&) = delete;
  ExecutionSet& operator=(const ExecutionSet&) = delete;

  // A span after which an execution still running is cancelled with `reason`,
  // as timed out.
  struct TimeLimit {
    Clock::Duration after;
    std::string reason;
  };
  using Work = std::function<void(job::ExecutionCancel& cancel)>;
  // Runs work(its cancel request) on a thread of its own, as one execution; the
  // error when no thread could be started (the work then does not run). With a
  // limit, one more thread watches the time.
  Error Start(Work work, std::optional<TimeLimit> limit = std::nullopt);
  // A helper thread of an execution (TaskOwner), not counted as an execution.
  Error Spawn(std::function<void()> task) override;

  // Executions whose work has not returned yet.
  std::size_t Running() const override;
  // Raises the stop signal.
  void RequestStop() { stop_.Raise(); }
  const CancellationSignal& stop_signal() const { return stop_; }

  // Cancels every execution running now, and every one started later.
  void CancelAll(const std::string& reason);
  // Waits until fewer than `max` executions run or the stop signal is raised;
  // returns whether it was raised. Not a time limit: it waits on no clock.
  bool WaitForRoom(std::size_t max) const override;
  Clock::TimePoint LastEnded() const override;
  // Waits, with no limit, until every thread the set started has ended: the
  // executions and their helpers (a log flusher still delivering included).
  void WaitForThreads();
  // Waits on the set's clock, at most `span`, until no execution runs; returns
  // whether none runs.
  bool WaitForAll(Clock::Duration span);

 private:
  // An execution when `cancel` is set, else a helper thread.
  Error Launch(std::shared_ptr<job::ExecutionCancel> cancel, std::function<void()> fn);
  void Finished(std::uint64_t serial, bool execution);

  const ThreadStarter starter_;
  const SteadyClock steady_clock_;
  const Clock& clock_;
  CancellationSignal stop_;

  mutable Mutex mu_;
  std::map<std::uint64_t, std::thread> threads_ GUARDED_BY(mu_);  // by serial number
  std::vector<std::uint64_t> finished_ GUARDED_BY(mu_);           // ended, not joined yet
  std::uint64_t last_serial_ GUARDED_BY(mu_) = 0;
  std::size_t running_ GUARDED_BY(mu_) = 0;
  std::size_t live_threads_ GUARDED_BY(mu_) = 0;  // started, not ended
  Clock::TimePoint last_ended_ GUARDED_BY(mu_) = {};
  std::condition_variable threads_ended_;  // live_threads_ reached 0
  // The cancel requests of the running executions, by serial number.
  std::map<std::uint64_t, std::shared_ptr<job::ExecutionCancel>> cancels_ GUARDED_BY(mu_);
  std::optional<std::string> cancel_all_ GUARDED_BY(mu_);  // CancelAll's reason
  // Raised when no execution runs any more: one per WaitForAll in progress.
  std::vector<std::shared_ptr<CancellationSignal>> idle_waiters_ GUARDED_BY(mu_);
};

}  // namespace brindle

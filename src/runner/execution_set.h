// The owner of every thread the runner starts for its executions: each job's own
// thread and the threads its frame leaves running (the log flusher). It reaps
// threads that have ended as new ones start, says how many executions are
// running, carries the stop signal that executions can see, and joins every
// thread in its destructor, so nothing it started outlives it.
//
// The stop signal is raised by RequestStop and by nothing else; today only the
// runner loop's wait watches it. Cancelling one execution or waiting for all of
// them with a deadline belong here too, beside Running().
//
// Threads: every member is safe from any thread, except the destructor, which
// must not run on one of the set's own threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "runner/execution_frame.h"
#include "util/cancellation.h"
#include "util/error.h"

namespace brindle {

class ExecutionSet : public TaskOwner {
 public:
  // How threads are started; tests pass one that fails.
  using ThreadStarter = std::function<Result<std::thread>(std::function<void()>)>;
  explicit ExecutionSet(ThreadStarter starter = nullptr);
  // Waits for every thread the set started.
  ~ExecutionSet() override;
  ExecutionSet(const ExecutionSet&) = delete;
  ExecutionSet& operator=(const ExecutionSet&) = delete;

  // Runs job(stop signal) on a thread of its own, as one execution; the error
  // when no thread could be started (the job then does not run).
  Error Start(std::function<void(const CancellationSignal& stop)> job);
  // A helper thread of an execution (TaskOwner), not counted as an execution.
  Error Spawn(std::function<void()> task) override;

  // Executions whose job has not returned yet.
  std::size_t Running() const;
  // Raises the stop signal.
  void RequestStop() { stop_.Raise(); }
  const CancellationSignal& stop_signal() const { return stop_; }

 private:
  Error Launch(bool execution, std::function<void()> fn);
  void Finished(std::uint64_t serial, bool execution);

  const ThreadStarter starter_;
  CancellationSignal stop_;

  mutable std::mutex mu_;
  std::map<std::uint64_t, std::thread> threads_;  // guarded by mu_, by serial number
  std::vector<std::uint64_t> finished_;           // guarded by mu_: ended, not joined yet
  std::uint64_t last_serial_ = 0;                 // guarded by mu_
  std::size_t running_ = 0;                       // guarded by mu_
};

}  // namespace brindle

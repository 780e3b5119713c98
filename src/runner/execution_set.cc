/*
 * Starts threads through Launch, keeps each under a serial number and joins it once it has ended.
 * Start and Spawn differ in whether they pass a cancel request, which is what makes a thread count
 * as an execution. A thread's last act is Finished, which queues its serial for the next Launch or
 * the destructor to join. The counts and maps share mu_, which is released before a join because
 * an ending thread needs it.
 */
#include "runner/execution_set.h"

#include <algorithm>
#include <utility>

#include "util/thread.h"

namespace brindle {

// The fallback binds clock_ to a member, so steady_clock_ has to stay declared before clock_.
ExecutionSet::ExecutionSet(ThreadStarter starter, const Clock* clock)
    : starter_(starter ? std::move(starter) : ThreadStarter(StartThread)),
      clock_(clock != nullptr ? *clock : steady_clock_) {}

ExecutionSet::~ExecutionSet() {
  // A thread being joined may still start another (a job starts its flusher),
  // so take turns until none is left.
  for (;;) {
    std::map<std::uint64_t, std::thread> threads;
    {
      MutexLock lock(mu_);
      threads.swap(threads_);
      finished_.clear();
    }
    if (threads.empty()) return;
    for (auto& [serial, thread] : threads) thread.join();
  }
}

Error ExecutionSet::Start(Work work, std::optional<TimeLimit> limit) {
  auto cancel = std::make_shared<job::ExecutionCancel>();
  auto done = std::make_shared<CancellationSignal>();
  if (limit) {
    // The watch starts before the work, so work with a limit never runs unwatched: if this launch
    // fails, Start returns without running it.
    Error err = Launch(nullptr, [this, cancel, done, limit = *limit] {
      if (!clock_.WaitFor(*done, limit.after))
        cancel->Cancel(limit.reason, job::Outcome::kTimedOut);
    });
    if (err) return err;
  }
  Error err = Launch(cancel, [cancel, done, work = std::move(work)] {
    work(*cancel);
    done->Raise();
  });
  if (err) done->Raise();  // ends the time watch
  return err;
}

Error ExecutionSet::Spawn(std::function<void()> task) { return Launch(nullptr, std::move(task)); }

std::size_t ExecutionSet::Running() const {
  MutexLock lock(mu_);
  return running_;
}

void ExecutionSet::CancelAll(const std::string& reason) {
  std::vector<std::shared_ptr<job::ExecutionCancel>> running;
  {
    MutexLock lock(mu_);
    // The first reason is kept for executions started later; those already running get this
    // call's.
    if (!cancel_all_) cancel_all_ = reason;
    for (const auto& [serial, cancel] : cancels_) running.push_back(cancel);
  }
  for (const auto& cancel : running) cancel->Cancel(reason);
}

bool ExecutionSet::WaitForRoom(std::size_t max) const {
  return stop_.WaitWhileNot([&] { return Running() < max; });
}

Clock::TimePoint ExecutionSet::LastEnded() const {
  MutexLock lock(mu_);
  return last_ended_;
}

void ExecutionSet::WaitForThreads() {
  MutexLock lock(mu_);
  threads_ended_.wait(lock.native(), [&] {
    mu_.AssertHeld();
    return live_threads_ == 0;
  });
}

bool ExecutionSet::WaitForAll(Clock::Duration span) {
  auto idle = std::make_shared<CancellationSignal>();
  {
    MutexLock lock(mu_);
    // Checked and registered under one lock, so the last execution cannot end in between and leave
    // this wait without its signal.
    if (running_ == 0) return true;
    idle_waiters_.push_back(idle);
  }
  const bool none = clock_.WaitFor(*idle, span);
  MutexLock lock(mu_);
  std::erase(idle_waiters_, idle);
  return none;
}

Error ExecutionSet::Launch(std::shared_ptr<job::ExecutionCancel> cancel, std::function<void()> fn) {
  const bool execution = cancel != nullptr;
  std::vector<std::thread> ended;  // joined outside the lock
  Error err;
  {
    MutexLock lock(mu_);
    for (std::uint64_t serial : finished_) {
      auto it = threads_.find(serial);
      // The destructor may have taken this thread out of the map before it ended, leaving a serial
      // with no entry.
      if (it == threads_.end()) continue;
      ended.push_back(std::move(it->second));
      threads_.erase(it);
    }
    finished_.clear();

    const std::uint64_t serial = ++last_serial_;
    // Started under the lock, so the thread is filed before it can report its end.
    Result<std::thread> started = starter_([this, serial, execution, fn = std::move(fn)] {
      fn();
      Finished(serial, execution);
    });
    if (started.ok()) {
      threads_.emplace(serial, std::move(started).value());
      ++live_threads_;
      if (execution) {
        ++running_;
        // One started while everything is being cancelled starts cancelled.
        if (cancel_all_) cancel->Cancel(*cancel_all_);
        // Filed under the same lock as the check above: a concurrent CancelAll either finds this
        // entry or has already set cancel_all_.
        cancels_.emplace(serial, std::move(cancel));
      }
    } else {
      err = started.error();
    }
  }
  for (std::thread& t : ended) t.join();
  return err;
}

void ExecutionSet::Finished(std::uint64_t serial, bool execution) {
  {
    MutexLock lock(mu_);
    finished_.push_back(serial);
    if (--live_threads_ == 0) threads_ended_.notify_all();
    if (!execution) return;
    --running_;
    // Stamped in the same locked step as the count, so a caller that reads Running() as 0 and then
    // LastEnded() does not get a time from before this end.
    last_ended_ = clock_.Now();
    cancels_.erase(serial);
    if (running_ == 0) {
      for (const auto& idle : idle_waiters_) idle->Raise();
    }
  }
  // Outside the lock: WaitForRoom's check takes it under the signal's own.
  stop_.Notify();
}

}  // namespace brindle

#include "runner/execution_set.h"

#include <utility>

#include "util/thread.h"

namespace brindle {

ExecutionSet::ExecutionSet(ThreadStarter starter)
    : starter_(starter ? std::move(starter) : ThreadStarter(StartThread)) {}

ExecutionSet::~ExecutionSet() {
  // A thread being joined may still start another (a job starts its flusher),
  // so take turns until none is left.
  for (;;) {
    std::map<std::uint64_t, std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
      finished_.clear();
    }
    if (threads.empty()) return;
    for (auto& [serial, thread] : threads) thread.join();
  }
}

Error ExecutionSet::Start(std::function<void(const CancellationSignal& stop)> job) {
  return Launch(true, [this, job = std::move(job)] { job(stop_); });
}

Error ExecutionSet::Spawn(std::function<void()> task) { return Launch(false, std::move(task)); }

std::size_t ExecutionSet::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

Error ExecutionSet::Launch(bool execution, std::function<void()> fn) {
  std::vector<std::thread> ended;  // joined outside the lock
  Error err;
  {
    std::lock_guard lock(mu_);
    for (std::uint64_t serial : finished_) {
      auto it = threads_.find(serial);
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
      if (execution) ++running_;
    } else {
      err = started.error();
    }
  }
  for (std::thread& t : ended) t.join();
  return err;
}

void ExecutionSet::Finished(std::uint64_t serial, bool execution) {
  std::lock_guard lock(mu_);
  finished_.push_back(serial);
  if (execution) --running_;
}

}  // namespace brindle

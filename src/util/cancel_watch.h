// CancelWatch: runs an action on a thread of its own when a signal is raised
// while the watch lives (stopping a container, ending a job's processes), so
// the action can take its time without holding the thread that raised it.
//
// Threads: a watch is made and destroyed on one thread; its action runs on the
// watch's thread and has ended when the destructor returns.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "util/cancellation.h"

namespace brindle {

class CancelWatch {
 public:
  // `signal` must outlive the watch. When no thread can be started the action
  // never runs: the execution then runs to its own end.
  CancelWatch(const CancellationSignal& signal, std::function<void()> action);
  // Ends the watch; waits for an action already begun.
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  const CancellationSignal& signal_;
  std::atomic<bool> over_{false};
  std::thread thread_;
};

}  // namespace brindle

// ExecutionCancel: the request to cancel one execution, with its reason, and the
// claim on the execution's end-marked entry. Whichever comes first wins: an
// execution that already added its end-marked entry is no longer cancelled, and
// a cancelled one leaves its own end-marked entry out, so its log ends with
// exactly one.
//
// CancelWatch: runs an action on a thread of its own when a signal is raised
// while the watch lives (stopping a container, ending a job's processes), so
// the action can take its time without holding the thread that cancels.
//
// Threads: every member of ExecutionCancel is safe from any thread. A CancelWatch
// is made and destroyed on one thread; its action runs on the watch's thread and
// has ended when the destructor returns.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "util/cancellation.h"

namespace brindle {

class ExecutionCancel {
 public:
  // Asks the execution to stop. False, changing nothing, when it was cancelled
  // already (the first reason stays) or has added its end-marked entry.
  bool Cancel(std::string reason);
  // Call before adding the execution's end-marked entry: true when it may be
  // added, false when the execution was cancelled (leave the entry out).
  bool ClaimEnd();
  bool Cancelled() const;
  std::string reason() const;
  // Raised by Cancel: what the execution's waits watch.
  const CancellationSignal& signal() const { return signal_; }

 private:
  mutable std::mutex mu_;
  bool ended_ = false;      // guarded by mu_
  bool cancelled_ = false;  // guarded by mu_
  std::string reason_;      // guarded by mu_
  CancellationSignal signal_;
};

// The end-marked entry of a cancelled execution.
std::string CancelledEntry(const std::string& reason);
// How the reason of an execution cancelled by its time limit begins.
inline constexpr std::string_view kTimedOutReason = "timed out after ";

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

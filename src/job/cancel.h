// ExecutionCancel: the request to cancel one execution, with its reason and the
// outcome it stands for (a stop, or the job's time limit), and the claim on the
// execution's end-marked entry. Whichever comes first wins: an execution that
// already claimed its end-marked entry is no longer cancelled, and a cancelled
// one leaves its own end-marked entry out, so its log ends with exactly one.
//
// Threads: every member is safe from any thread.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "job/outcome.h"
#include "util/cancellation.h"
#include "util/mutex.h"

namespace brindle::job {

class ExecutionCancel {
 public:
  // Asks the execution to stop; `outcome` is kCancelled or kTimedOut. False,
  // changing nothing, when it was cancelled already (the first request stays)
  // or has claimed its end-marked entry.
  bool Cancel(std::string reason, Outcome outcome = Outcome::kCancelled);
  // Call before adding the execution's end-marked entry: true when it may be
  // added, false when the execution was cancelled (leave the entry out).
  bool ClaimEnd();
  bool Cancelled() const;
  std::string reason() const;
  Outcome outcome() const;
  // Raised by Cancel: what the execution's waits watch.
  const CancellationSignal& signal() const { return signal_; }

 private:
  mutable Mutex mu_;
  bool ended_ GUARDED_BY(mu_) = false;
  bool cancelled_ GUARDED_BY(mu_) = false;
  std::string reason_ GUARDED_BY(mu_);
  Outcome outcome_ GUARDED_BY(mu_) = Outcome::kCancelled;
  CancellationSignal signal_;
};

// The end-marked entry of a cancelled execution.
std::string CancelledEntry(const std::string& reason);
// How the reason of an execution cancelled by its time limit begins.
inline constexpr std::string_view kTimedOutReason = "timed out after ";

}  // namespace brindle::job

// ExecutionLog: where an execution reports, entry by entry, on the way to the
// job server. The executors write their output lines and their own entries
// here, and close the log with the one end-marked entry that says how the
// execution ended.
//
// Threads: implementations are safe from any thread (an executor and its output
// reader add entries side by side).
#pragma once

#include <string_view>

#include "job/outcome.h"

namespace brindle::job {

class ExecutionLog {
 public:
  virtual ~ExecutionLog() = default;
  // One entry.
  virtual void Add(std::string_view message) = 0;
  // The end-marked entry, with the outcome it reports. False, adding nothing,
  // when the log is closed already: the execution was cancelled first (its
  // cancel entry closes it) or closed before.
  virtual bool Close(Outcome outcome, std::string_view message) = 0;
};

}  // namespace brindle::job

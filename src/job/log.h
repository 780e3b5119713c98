// ExecutionLog: where an execution reports, entry by entry, on the way to the
// job server. The executors write the job's output lines and their own entries
// here, and close the log with the one end-marked entry that says how the
// execution ended. Output lines may be limited (OutputRules); both kinds may be
// masked.
//
// Threads: implementations are safe from any thread (an executor and its output
// reader add entries side by side).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "job/outcome.h"

namespace brindle::job {

class ExecutionLog {
 public:
  virtual ~ExecutionLog() = default;
  // One entry of the runner's own (a step, an error).
  virtual void Add(std::string_view message) = 0;
  // Lines of the job's output (the script's, dependency installation
  // included), in order: subject to the log limit. A reader hands over all the
  // lines of what it read at once, at the cost of one.
  virtual void OutputLines(std::span<const std::string_view> lines) = 0;
  void Output(std::string_view line) { OutputLines({&line, 1}); }
  // The end-marked entry, with the outcome it reports. False, adding nothing,
  // when the log is closed already: the execution was cancelled first (its
  // cancel entry closes it) or closed before.
  virtual bool Close(Outcome outcome, std::string_view message) = 0;
};

// What of a job's output reaches its log.
struct OutputRules {
  // Bytes of output lines sent while the job runs; 0: no limit. The text names
  // the limit in the notice, as the user wrote it.
  std::uint64_t limit = 0;
  std::string limit_text;
  // Name patterns of the job's env_vars whose values are masked.
  std::vector<std::string> mask_patterns;
};

}  // namespace brindle::job

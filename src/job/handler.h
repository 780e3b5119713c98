// A job handler: the way the runner runs one job (in a container, or in a
// virtual environment on the host), behind one interface. The factory in
// runner/handlers.h makes the configured one at start-up; the runner hands it
// each job, inside the job's execution frame, with a small per-execution
// context.
//
// Threads: Run is called on each execution's own thread, for many executions at
// once; a handler's shared state must be safe for that.
#pragma once

#include <string>
#include <string_view>

#include "job/cancel.h"
#include "job/limits.h"
#include "job/log.h"
#include "net/job.h"
#include "util/clock.h"

namespace brindle::job {

// What one execution gives its executor; every referent outlives the run.
struct ExecutionContext {
  const std::string& execution_id;
  ExecutionLog& log;
  // The execution's cancel request: a cancel ends the job's work early, and
  // its cancel entry then closes the log in place of the executor's own.
  ExecutionCancel& cancel;
  const Clock& clock;
  const TimeLimits& limits;
};

class JobHandler {
 public:
  virtual ~JobHandler() = default;
  // The handler's name as the settings key `jobhandler` spells it.
  virtual std::string_view name() const = 0;
  // Runs one job to its end on the calling thread. Every outcome goes into
  // context.log, which the handler closes with the outcome (unless cancelled).
  virtual void Run(const Job& job, ExecutionContext& context) = 0;
};

}  // namespace brindle::job

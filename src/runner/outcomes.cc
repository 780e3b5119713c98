#include "runner/outcomes.h"

#include "docker/executor.h"
#include "util/execution_cancel.h"

namespace brindle {

service::Outcome OutcomeOfFinalEntry(std::string_view message) {
  // The venv executor's and the docker executor's completion entries. The
  // docker one closes the log whatever the script's exit status.
  if (message == "Script execution completed successfully" || message == docker::kCompletionMessage)
    return service::Outcome::kSucceeded;
  // An ID that cannot name a project directory, or one already running: the
  // job is refused unrun.
  if (message.starts_with("Invalid execution ID: ") ||
      (message.starts_with("Execution ID ") && message.ends_with(" is already running")))
    return service::Outcome::kRefused;
  // A cancelled execution closes with the cancel entry alone; its reason tells
  // a time limit from a stop.
  const std::string cancelled = CancelledEntry("");
  if (message.starts_with(cancelled)) {
    return message.substr(cancelled.size()).starts_with(kTimedOutReason)
               ? service::Outcome::kTimedOut
               : service::Outcome::kCancelled;
  }
  return service::Outcome::kFailed;
}

service::FetchResult FetchResultOf(const Result<Job>& fetched) {
  if (fetched.ok()) return service::FetchResult::kJob;
  switch (fetched.error().code()) {
    case ErrorCode::kNotFound:
      return service::FetchResult::kNoJob;
    case ErrorCode::kNoAnswer:
      return service::FetchResult::kUnreachable;
    default:
      // Another status, or an answer that is not a job.
      return service::FetchResult::kError;
  }
}

}  // namespace brindle

#include "runner/outcomes.h"

#include "docker/executor.h"

namespace brindle {

service::Outcome OutcomeOfFinalEntry(std::string_view message) {
  // The venv executor's and the docker executor's completion entries. The
  // docker one closes the log whatever the script's exit status.
  if (message == "Script execution completed successfully" || message == docker::kCompletionMessage)
    return service::Outcome::kSucceeded;
  // An ID that cannot name a project directory: the job is refused unrun.
  if (message.substr(0, 22) == "Invalid execution ID: ") return service::Outcome::kRefused;
  // Cancelled and timed-out executions will close with their own entry
  // ("Execution cancelled: ..."), to be mapped to kCancelled and kTimedOut here
  // once executions can be cancelled.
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

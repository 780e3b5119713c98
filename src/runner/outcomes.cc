#include "runner/outcomes.h"

namespace brindle {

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

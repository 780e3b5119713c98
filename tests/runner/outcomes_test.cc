// How a fetch's result falls into the metrics' categories.
#include "runner/outcomes.h"

#include <gtest/gtest.h>

namespace brindle {
namespace {

// Feeds FetchResultOf one fetched job and three errors: the not-found and no-answer codes each get
// a category of their own, while an error made without a code, such as a 500 status, counts as
// kError.
TEST(OutcomesTest, FetchResultsByWhatTheServerSaid) {
  struct Case {
    Result<Job> fetched;
    service::FetchResult result;
  } cases[] = {
      {Job{}, service::FetchResult::kJob},
      {Error(ErrorCode::kNotFound, "No Jobs available."), service::FetchResult::kNoJob},
      {Error(ErrorCode::kNoAnswer, "connection refused"), service::FetchResult::kUnreachable},
      {Error("unexpected status code: 500"), service::FetchResult::kError},
  };
  for (const Case& c : cases) {
    // The failure text reads error() only when the fetch holds no job.
    EXPECT_EQ(FetchResultOf(c.fetched), c.result)
        << (c.fetched.ok() ? "a job" : c.fetched.error().message());
  }
}

}  // namespace
}  // namespace brindle

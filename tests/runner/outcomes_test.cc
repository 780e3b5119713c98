// How an execution's end-marked entry falls into the metrics' outcomes: the
// cancel entry's reason tells a time limit from any other cancel.
#include "runner/outcomes.h"

#include <gtest/gtest.h>

#include <string>

#include "util/execution_cancel.h"

namespace brindle {
namespace {

TEST(OutcomesTest, FinalEntryNamesTheOutcome) {
  struct Case {
    std::string entry;
    service::Outcome outcome;
  };
  const Case cases[] = {
      {"Script execution completed successfully", service::Outcome::kSucceeded},
      {"Script Execution completed!!! ", service::Outcome::kSucceeded},
      {"Script execution failed: exit status 1", service::Outcome::kFailed},
      {"Invalid execution ID: \"../x\"", service::Outcome::kRefused},
      {"Execution ID \"exec-1\" is already running", service::Outcome::kRefused},
      {CancelledEntry("runner is stopping"), service::Outcome::kCancelled},
      {CancelledEntry("timed out after 1m30s"), service::Outcome::kTimedOut},
      // Only the cancel entry's own reason counts, not a script's words.
      {"Script execution failed: Execution cancelled: timed out after 1s",
       service::Outcome::kFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OutcomeOfFinalEntry(c.entry), c.outcome) << c.entry;
  }
}

}  // namespace
}  // namespace brindle

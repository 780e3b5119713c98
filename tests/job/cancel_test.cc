// The cancel request of an execution: whichever of the cancel and the
// execution's own end-marked entry comes first wins, so the log ends with
// exactly one; and the watch that acts on a cancel from a thread of its own.
#include "job/cancel.h"
#include "util/cancel_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace brindle {
namespace {

using job::ExecutionCancel;

TEST(ExecutionCancelTest, TheFirstOfCancelAndEndWins) {
  struct Step {
    bool cancel;  // else ClaimEnd
    bool result;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool cancelled;
    std::string reason;
  } cases[] = {
      {"an end claimed first stays; a later cancel changes nothing",
       {{false, true}, {true, false}, {false, true}},
       false,
       ""},
      {"a cancel first: the execution's own end entry is left out",
       {{true, true}, {false, false}},
       true,
       "r1"},
      {"the first reason stays", {{true, true}, {true, false}, {false, false}}, true, "r1"},
  };
  for (const Case& c : cases) {
    ExecutionCancel cancel;
    int n = 0;
    for (const Step& step : c.steps) {
      const bool got = step.cancel ? cancel.Cancel("r" + std::to_string(++n)) : cancel.ClaimEnd();
      EXPECT_EQ(got, step.result) << c.what;
    }
    EXPECT_EQ(cancel.Cancelled(), c.cancelled) << c.what;
    EXPECT_EQ(cancel.signal().Raised(), c.cancelled) << c.what;
    EXPECT_EQ(cancel.reason(), c.reason) << c.what;
  }
  EXPECT_EQ(job::CancelledEntry("timed out after 1s"), "Execution cancelled: timed out after 1s");
}

TEST(CancelWatchTest, ActsOnTheSignalOnItsOwnThreadAndNotWithout) {
  CancellationSignal signal;
  std::promise<void> acted;
  std::promise<void> mayReturn;
  {
    CancelWatch watch(signal, [&, wait = mayReturn.get_future().share()] {
      acted.set_value();
      wait.wait();  // a slow action does not hold the thread that cancels
    });
    signal.Raise();
    acted.get_future().wait();
    mayReturn.set_value();
  }  // the destructor waits for the action
  std::atomic<bool> ran{false};
  CancellationSignal never;
  {
    CancelWatch watch(never, [&] { ran = true; });
  }
  EXPECT_FALSE(ran) << "a watch that ends before any cancel does nothing";
}

}  // namespace
}  // namespace brindle

// The processes of one job: which processes belong to it, and ending them all,
// a daemon that left the job's session and ignores SIGTERM included.
#include "platform/job_processes.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "support/fake_clock.h"
#include "support/run_binary.h"

namespace brindle::platform {
namespace {

using namespace std::chrono_literals;

std::vector<long long> Pids(const std::vector<ProcessRecord>& records) {
  std::vector<long long> pids;
  for (const ProcessRecord& r : records) pids.push_back(r.pid);
  return pids;
}

TEST(ClaimJobMembersTest, RootsTheirTreesAndTheOrphansOnlyThisJobCanHaveStarted) {
  constexpr long long kSelf = 100;
  const std::vector<ProcessRecord> table = {
      {kSelf, 1, 1},     // the runner itself
      {200, kSelf, 10},  // the job's script
      {201, 200, 11},    // its child
      {202, 201, 12},    // and grandchild
      {300, kSelf, 15},  // an orphan handed to the runner during the job
      {301, 300, 16},    // its child
      {400, kSelf, 5},   // an orphan older than the job
      {500, 1, 20},      // someone else's process
      {600, kSelf, 30},  // an orphan from after another job began
  };
  struct Case {
    const char* what;
    std::set<ProcessIdentity> roots, known;
    unsigned long long jobStart;
    std::optional<unsigned long long> otherJobStart;
    std::vector<long long> members;
  } cases[] = {
      {"alone: every orphan since the job began",
       {{200, 10}},
       {},
       10,
       {},
       {200, 201, 202, 300, 301, 600}},
      {"a later job began at 25: what came after could be either's",
       {{200, 10}},
       {},
       10,
       25,
       {200, 201, 202, 300, 301}},
      {"an older job is live: no orphan is surely this job's",
       {{200, 10}},
       {},
       10,
       8,
       {200, 201, 202}},
      {"a PID now naming another process is no root; a known member stays one",
       {{200, 9}},
       {{300, 15}},
       40,
       {},
       {300, 301}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pids(ClaimJobMembers(table, kSelf, c.roots, c.known, c.jobStart, c.otherJobStart)),
              c.members)
        << c.what;
  }
}

class JobProcessesTest : public ::testing::Test {
 protected:
  // Orphans of the processes this test starts come to the test process, as they
  // come to the runner.
  static void SetUpTestSuite() { ASSERT_TRUE(BecomeChildSubreaper().ok()); }

  static long long WaitForPidFile(const std::string& path) {
    // A real-time safety net only: the daemon writes the file at once.
    for (int i = 0; i < 6000; ++i) {
      const std::string text = testing::ReadFile(path);
      if (!text.empty() && text.back() == '\n') return std::stoll(text);
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  testing::FakeClock clock_;
  JobProcessRegistry registry_;
  testing::TempDir dir_;
};

// The script is still running when another thread ends the job (as a cancellation
// will); its daemon left the session through a double fork and setsid.
TEST_F(JobProcessesTest, TerminateAllEndsARunningScriptAndItsSetsidDaemon) {
  struct Case {
    const char* what;
    const char* daemon_trap;
    bool needs_grace;  // SIGKILL only once the grace has passed on the clock
  } cases[] = {
      {"a daemon that obeys SIGTERM ends without waiting for the grace", "", false},
      {"a daemon that ignores SIGTERM is killed once the grace is over", "trap '' TERM;", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string pidFile = dir_.Join(std::string("daemon-") + (c.needs_grace ? "1" : "0"));
    JobProcesses job(registry_, clock_);
    auto script =
        job.Start({.argv = {"/bin/sh", "-c",
                            "(setsid sh -c \"$1 echo \\$\\$ > $2.tmp; mv $2.tmp $2;"
                            " while :; do sleep 0.1; done\" </dev/null >/dev/null 2>&1 &);"
                            "exec sleep 1000",
                            "sh", c.daemon_trap, pidFile}});
    ASSERT_TRUE(script.ok()) << script.error().message();
    const long long daemon = WaitForPidFile(pidFile);
    ASSERT_GT(daemon, 0);

    std::future<void> ended =
        std::async(std::launch::async, [&] { job.TerminateAll(std::chrono::hours(1)); });
    if (c.needs_grace) {
      ASSERT_TRUE(clock_.WaitForWaiters(1));
      EXPECT_EQ(::kill(static_cast<pid_t>(daemon), 0), 0) << "alive until the grace is over";
      clock_.Advance(std::chrono::hours(1));
    }
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready);
    ended.get();

    auto status = script.value().Wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(ExitStatusText(status.value()), "signal: terminated");
    // Gone and reaped, not a zombie left with the runner.
    errno = 0;
    EXPECT_EQ(::kill(static_cast<pid_t>(daemon), 0), -1);
    EXPECT_EQ(errno, ESRCH);

    StartStage stage;
    auto late = job.Start({.argv = {"/bin/true"}}, &stage);
    EXPECT_FALSE(late.ok()) << "nothing of the job starts after its end";
  }
}

// The keepers end the job at its backstop deadline even when the runner does
// nothing (as when it is stopped): the script and the daemon it left, which the
// keeper holds in its tree. Real time: the keepers are processes of their own.
TEST_F(JobProcessesTest, KeepersEndTheJobAtItsDeadlineWithoutTheRunner) {
  const std::string pidFile = dir_.Join("daemon");
  JobProcesses job(registry_, clock_,
                   {.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3)});
  auto script = job.Start({.argv = {"/bin/sh", "-c",
                                    "(setsid sh -c \"echo \\$\\$ > $1.tmp; mv $1.tmp $1;"
                                    " trap '' TERM; while :; do sleep 0.1; done\""
                                    " </dev/null >/dev/null 2>&1 &); exec sleep 1000",
                                    "sh", pidFile}});
  ASSERT_TRUE(script.ok()) << script.error().message();
  const long long daemon = WaitForPidFile(pidFile);
  ASSERT_GT(daemon, 0);
  auto status = script.value().Wait();  // no TerminateAll: the keeper acts alone
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(ExitStatusText(status.value()), "signal: killed");
  for (int i = 0; i < 100 && ::kill(static_cast<pid_t>(daemon), 0) == 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(static_cast<pid_t>(daemon), 0), 0) << "the daemon went with the script";
}

// What a keeper reports is the program's own: its exit code, its signal, and a
// start that failed.
TEST_F(JobProcessesTest, KeepersPassOnTheProgramsEnd) {
  JobProcesses job(registry_, clock_);
  struct Case {
    std::vector<std::string> argv;
    std::string status;
  } cases[] = {
      {{"/bin/sh", "-c", "exit 3"}, "exit status 3"},
      {{"/bin/sh", "-c", "kill -TERM $$"}, "signal: terminated"},
      {{"/bin/sh", "-c", "exit 0"}, ""},
  };
  for (const Case& c : cases) {
    auto child = job.Start({.argv = c.argv});
    ASSERT_TRUE(child.ok()) << child.error().message();
    auto status = child.value().Wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(ExitStatusText(status.value()), c.status) << c.argv.back();
  }
  StartStage stage;
  auto missing = job.Start({.argv = {dir_.Join("missing")}}, &stage);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "exec " + dir_.Join("missing") + ": No such file or directory");
  EXPECT_EQ(stage, StartStage::kSpawn);
  auto output = RunCombined({.argv = {"/bin/sh", "-c", "echo out; echo err >&2"}},
                            [&](const ProcessOptions& o) { return job.Start(o); });
  EXPECT_EQ(output.output, "out\nerr\n");
  EXPECT_FALSE(output.error);
}

}  // namespace
}  // namespace brindle::platform

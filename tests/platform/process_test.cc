// Child processes: exit texts, command-line quoting, output modes, environment,
// and what of the runner a child does not get (descriptors, dispositions, the
// variables named to be dropped).
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/run_binary.h"

namespace brindle::platform {
namespace {

TEST(ExitStatusTextTest, FormatsCodesAndSignals) {
  struct Case {
    ExitStatus status;
    const char* text;
  } cases[] = {
      {{false, 0}, ""},
      {{false, 2}, "exit status 2"},
      {{false, 65535}, "exit status 65535"},
      {{false, 65536}, "exit status 0x10000"},
      {{false, 0xC0000005LL}, "exit status 0xc0000005"},
      {{true, 9}, "signal: killed"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExitStatusText(c.status), c.text) << c.status.code;
}

TEST(WindowsCommandLineTest, QuotesByRuntimeRules) {
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"abc", "abc"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"C:\\dir\\file", "C:\\dir\\file"},  // backslashes alone need nothing
      {"a\"b", "\"a\\\"b\""},
      {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},  // two backslashes before a quote double, plus one
      {"C:\\my dir\\",
       "\"C:\\my dir\\\\\""},  // a trailing backslash doubles before the closing quote
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArg(c.arg), c.quoted) << c.arg;
  EXPECT_EQ(BuildWindowsCommandLine({"C:\\venv\\Scripts\\pip.exe", "install", "a b"}),
            "C:\\venv\\Scripts\\pip.exe install \"a b\"");
}

TEST(ProcessTest, CombinedOutputKeepsWriteOrderAndReportsExit) {
  CapturedRun run =
      RunCombined({.argv = {"/bin/sh", "-c", "echo one; echo two >&2; echo three; exit 3"}});
  EXPECT_EQ(run.output, "one\ntwo\nthree\n");
  EXPECT_EQ(run.error.message(), "exit status 3");
}

TEST(ProcessTest, StdinIsAtEndAndWorkingDirAndEnvApply) {
  testing::TempDir dir;
  const char* kVar = "BRINDLE_PROCESS_TEST_VAR";
  ASSERT_EQ(std::getenv(kVar), nullptr);
  CapturedRun run =
      RunCombined({.argv = {"/bin/sh", "-c", "cat; pwd; echo \"$BRINDLE_PROCESS_TEST_VAR\""},
                   .working_dir = dir.path(),
                   .extra_env = {{kVar, "from-job"}}});
  EXPECT_TRUE(run.error.ok()) << run.error.message();
  EXPECT_EQ(run.output, dir.path() + "\nfrom-job\n");
  EXPECT_EQ(std::getenv(kVar), nullptr);  // the runner's environment is untouched
}

TEST(ProcessTest, StartFailuresAreErrors) {
  EXPECT_TRUE(RunDiscarded({.argv = {"/nonexistent/program"}}));
  Error missing = RunDiscarded({.argv = {"brindle-no-such-program-anywhere"}});
  EXPECT_NE(missing.message().find("executable file not found"), std::string::npos)
      << missing.message();
  EXPECT_EQ(RunDiscarded({.argv = {"/bin/sh", "-c", "kill -9 $$"}}).message(), "signal: killed");
}

TEST(ProcessTest, SeparatePipesDeliverBothStreamsAndTheirEnds) {
  auto child = StartProcess(
      {.argv = {"/bin/sh", "-c", "printf out; printf err >&2"}, .output = OutputMode::kSeparate});
  ASSERT_TRUE(child.ok()) << child.error().message();
  std::string out, err;
  int ends = 0;
  child.value().PumpOutput(
      [&](Stream s, std::string_view data) {
        if (data.empty()) ++ends;
        (s == Stream::kStdout ? out : err).append(data);
      },
      nullptr);
  EXPECT_EQ(out, "out");
  EXPECT_EQ(err, "err");
  EXPECT_EQ(ends, 2);
  auto status = child.value().Wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status.value().ok());
}

// A background program holding the pipe open must not keep the reader forever,
// and what was written before the wake-up is still delivered.
TEST(ProcessTest, WakerStopsPumpWhileAGrandchildHoldsThePipe) {
  auto child = StartProcess(
      {.argv = {"/bin/sh", "-c", "echo hi; sleep 30 & exit 0"}, .output = OutputMode::kSeparate});
  ASSERT_TRUE(child.ok());
  OutputWaker waker;
  std::string out;
  std::thread pump([&] {
    child.value().PumpOutput([&](Stream, std::string_view d) { out.append(d); }, &waker);
  });
  auto status = child.value().Wait();
  ASSERT_TRUE(status.ok());
  waker.Wake();
  pump.join();
  EXPECT_EQ(out, "hi\n");
}

TEST(ChildEnvironmentTest, DropsNamedAndReplacedVariables) {
  // The service manager's variables go whatever `drop` says.
  const std::vector<std::string> inherited = {"PATH=/bin",
                                              "TOKEN=secret",
                                              "NOTIFY_SOCKET=/run/systemd/notify",
                                              "SERVER-URL=http://x",
                                              "WATCHDOG_USEC=30000000",
                                              "WATCHDOG_PID=7",
                                              "Token=other-case",
                                              "LISTEN_FDS=1",
                                              "LISTEN_PID=7",
                                              "LISTEN_FDNAMES=metrics",
                                              "=C:=C:\\dir",
                                              "invocation_id=abc",
                                              "JOB=old",
                                              "EMPTY="};
  const std::vector<std::string> drop = {"TOKEN", "SERVER-URL", "ABSENT"};
  const std::map<std::string, std::string> extra = {{"JOB", "new"}, {"TOKEN", "from-job"}};
  struct Case {
    bool windows;
    std::vector<std::string> env;
  } cases[] = {
      // Names are case-sensitive here: "Token" is another variable.
      {false,
       {"PATH=/bin", "Token=other-case", "=C:=C:\\dir", "invocation_id=abc", "EMPTY=", "JOB=new",
        "TOKEN=from-job"}},
      // Windows compares without regard to case, and "=C:" is a name of its own.
      {true, {"PATH=/bin", "=C:=C:\\dir", "EMPTY=", "JOB=new", "TOKEN=from-job"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildChildEnvironment(inherited, drop, extra, c.windows), c.env) << c.windows;
  }
}

TEST(ChildEnvironmentTest, OnlyVariablesTheHostCanHoldAreSettable) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view name, value;
    bool settable;
  } cases[] = {
      {"NAME", "value", true}, {"NAME", "", true},        {"N-1.x", "a=b", true},
      {"", "2", false},        {"A=B", "1", false},       {"=C:", "x", false},
      {"A\0B"sv, "1", false},  {"NAME", "a\0b"sv, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSettableEnvVar(c.name, c.value), c.settable)
        << ::testing::PrintToString(std::string(c.name)) << "="
        << ::testing::PrintToString(std::string(c.value));
  }
}

// The child sees standard input, output and error only, whatever the runner has
// open without close-on-exec; SIGPIPE is back to its default even when the runner
// ignores it; the dropped variables are gone.
TEST(ProcessTest, ChildGetsNothingOfTheRunnerButTheStandardStreams) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);
  ::setenv("BRINDLE_PROCESS_TEST_SECRET", "secret", 1);

  CapturedRun run = RunCombined({.argv = {"/bin/sh", "-c",
                                          // The test built-in opens nothing, unlike ls or a glob.
                                          "i=0; while [ $i -lt 1024 ]; do"
                                          "  [ -e /proc/$$/fd/$i ] && printf '%s ' $i; i=$((i+1));"
                                          "done; echo;"
                                          "grep '^SigIgn:' /proc/$$/status | cut -f2;"
                                          "echo \"${BRINDLE_PROCESS_TEST_SECRET-unset}\""},
                                 .drop_env = {"BRINDLE_PROCESS_TEST_SECRET"}});

  ::unsetenv("BRINDLE_PROCESS_TEST_SECRET");
  ::sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaked);
  ASSERT_TRUE(run.error.ok()) << run.error.message() << "\n" << run.output;
  std::istringstream lines(run.output);
  std::string fds, ignored, secret;
  std::getline(lines, fds);
  std::getline(lines, ignored);
  std::getline(lines, secret);
  EXPECT_EQ(fds, "0 1 2 ");
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0u) << ignored;
  EXPECT_EQ(secret, "unset");
}

}  // namespace
}  // namespace brindle::platform

// Child processes: exit texts, command-line quoting, output modes, environment.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "support/run_binary.h"

namespace brindle::platform {
namespace {

// Checks the process layer from pure text up to live children. The first two tests compare exit
// texts and Windows quoting with tables and start nothing. The others run real programs, mostly
// /bin/sh scripts, either through helpers that hand back the finished result or through
// StartProcess, where the test itself pumps the output and waits for the exit.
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
  // The table pins the change of base: 65535 is still decimal, 65536 is already hex. Code 0 gives
  // an empty text.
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
  // This order across stdout and stderr needs both to share one channel; two separate pipes would
  // lose it.
  EXPECT_EQ(run.output, "one\ntwo\nthree\n");
  EXPECT_EQ(run.error.message(), "exit status 3");
}

TEST(ProcessTest, StdinIsAtEndAndWorkingDirAndEnvApply) {
  testing::TempDir dir;
  const char* kVar = "BRINDLE_PROCESS_TEST_VAR";
  // The variable must be unset beforehand, or the child could inherit it and the last check would
  // prove nothing.
  ASSERT_EQ(std::getenv(kVar), nullptr);
  // cat ends at once and prints nothing only because stdin is at its end; an open stdin would
  // block the script here.
  CapturedRun run =
      RunCombined({.argv = {"/bin/sh", "-c", "cat; pwd; echo \"$BRINDLE_PROCESS_TEST_VAR\""},
                   .working_dir = dir.path(),
                   .extra_env = {{kVar, "from-job"}}});
  EXPECT_TRUE(run.error.ok()) << run.error.message();
  EXPECT_EQ(run.output, dir.path() + "\nfrom-job\n");
  EXPECT_EQ(std::getenv(kVar), nullptr);  // the runner's environment is untouched
}

TEST(ProcessTest, StartFailuresAreErrors) {
  // An Error is true when it holds a failure, the opposite sense of its ok().
  EXPECT_TRUE(RunDiscarded({.argv = {"/nonexistent/program"}}));
  Error missing = RunDiscarded({.argv = {"brindle-no-such-program-anywhere"}});
  EXPECT_NE(missing.message().find("executable file not found"), std::string::npos)
      << missing.message();
  // $$ is the shell's own process ID, so the start succeeds and the error comes from how the child
  // ended.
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
        // An empty chunk marks the end of one stream, so two streams give two ends.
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
  // The background sleep inherits the pipes and keeps them open after the shell has exited.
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
  // Without this wake-up the join would last until the sleep ends.
  waker.Wake();
  pump.join();
  // Reading out needs no lock, since the pump thread has been joined.
  EXPECT_EQ(out, "hi\n");
}

}  // namespace
}  // namespace brindle::platform

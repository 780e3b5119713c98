// The venv executor end to end: real Python processes, the real log pipeline and
// frame, and a fake job server receiving the batches.
//
// Creating a full virtual environment costs seconds, so one test does it for real
// and the others use a stand-in interpreter whose "-m venv" makes a pip-less
// environment that borrows the system's pip through its site packages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/store.h"
#include "net/job.h"
#include "platform/exec_search.h"
#include "runner/runner.h"
#include "support/fake_clock.h"
#include "support/fake_server.h"
#include "venv/executor.h"
#ifndef _WIN32
#include "support/fast_python.h"
#endif
#include "support/received_logs.h"
#include "support/run_binary.h"
#include "venv/handler.h"

namespace brindle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const std::string kMarker(kEndMarker);

class VenvExecutorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
#ifdef _WIN32
    // No CPython here: the stand-in plays both, its venv as fast as the shell one below.
    python3_ = fastPython_ = testing::StandInProgram("python");
#else
    python3_ = testing::UserPython();
    fastPython_ = dir_->Join("fast-python");
    testing::WriteFile(fastPython_,
                       "#!/bin/sh\n"
                       "if [ \"$1\" = -m ] && [ \"$2\" = venv ]; then\n"
                       "  \"" +
                           python3_ +
                           "\" -m venv --without-pip --system-site-packages \"$3\" || exit $?\n"
                           "  printf '#!/bin/sh\\nexec \"%s/bin/python\" -m pip \"$@\"\\n' \"$3\" "
                           "> \"$3/bin/pip\"\n"
                           "  chmod +x \"$3/bin/pip\"; exit 0\n"
                           "fi\n"
                           "exec \"" +
                           python3_ + "\" \"$@\"\n");
    ::chmod(fastPython_.c_str(), 0755);
#endif
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    server_.On("POST", "/job/logs", testing::Reply::Status(200));
    config_.set("server-url", server_.url());
    config_.set("token", "venv-token");
    config_.set("pythonexecutable", fastPython_);
    base_ = dir_->Join("work-" + std::to_string(++counter_));
    fs::create_directories(base_);
    options_.base_dir = base_;
  }

  // Runs the job in its frame and returns every entry the server received for it,
  // once the end-marked one has arrived.
  Strings Run(const std::string& id, const std::string& script,
              std::optional<std::vector<std::string>> deps = std::nullopt,
              std::optional<std::map<std::string, std::string>> env = std::nullopt) {
    return RunOn(runtime_, id, script, std::move(deps), std::move(env));
  }
  Strings RunOn(Runtime& runtime, const std::string& id, const std::string& script,
                std::optional<std::vector<std::string>> deps = std::nullopt,
                std::optional<std::map<std::string, std::string>> env = std::nullopt,
                job::ExecutionCancel* cancel = nullptr) {
    VenvHandler handler(config_, options_);
    job::ExecutionCancel never;
    RunJob(runtime, handler, Job{id, "", std::move(deps), std::move(env), script},
           cancel != nullptr ? *cancel : never, nullptr);
    EXPECT_FALSE(runtime.executionManager().IsActive(id));
    return brindle::testing::WaitForEndMarkedLog(server_, id);
  }

  Strings Received(const std::string& id) {
    return brindle::testing::ReceivedLogMessages(server_, id);
  }

  static Strings Expected(const std::string& id, Strings output, const std::string& last) {
    Strings all = {"Creating project directory: " + id,
                   "Creating Python Virtual environment: .venv", "Executing Script..."};
    all.insert(all.end(), output.begin(), output.end());
    all.push_back(last + kMarker);
    return all;
  }

  static inline testing::TempDir* dir_ = nullptr;
  static inline std::string python3_, fastPython_;
  static inline int counter_ = 0;
  testing::FakeServer server_;
  std::string base_;
  VenvOptions options_;
  ConfigStore config_;
  Runtime runtime_{config_};  // last: its threads use the members above
};

TEST_F(VenvExecutorTest, HelloScriptInARealVenv) {
  config_.set("pythonexecutable", python3_);
  Strings entries = Run("exec-hello", "print('hello')\n");
  EXPECT_EQ(entries, Expected("exec-hello", {"hello"}, "Script execution completed successfully"));
  EXPECT_FALSE(fs::exists(fs::path(base_) / "exec-hello")) << "the project directory is removed";
}

TEST_F(VenvExecutorTest, ScriptOutputBecomesEntries) {
  const std::string longLine(70000, 'x');
  struct Case {
    const char* what;
    std::string script;
    Strings output;
    std::string last;
  } cases[] = {
      {"a failing script",
       "import sys\nsys.stderr.write('boom\\n')\nsys.exit(2)\n",
       {"boom"},
       "Script execution failed: exit status 2"},
      {"stdout without newline runs on into stderr",
       "import sys\nsys.stdout.write('a')\nsys.stdout.flush()\nsys.stderr.write('b\\n')\n",
       {"ab"},
       "Script execution completed successfully"},
      {"CR LF, an empty line, a last line without newline",
       "import sys\nsys.stdout.buffer.write(b'x\\r\\n\\ny')\n",
       {"x", "", "y"},
       "Script execution completed successfully"},
      {"stdin is at its end",
       "import sys\nprint(repr(sys.stdin.read()))\n",
       {"''"},
       "Script execution completed successfully"},
      {"a long line arrives in pieces and later output follows",
       "print('x' * 70000)\nprint('after')\n",
       {longLine.substr(0, 65536), longLine.substr(65536), "after"},
       "Script execution completed successfully"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "exec-out-" + std::to_string(++n);
    EXPECT_EQ(Run(id, c.script), Expected(id, c.output, c.last)) << c.what;
    EXPECT_FALSE(fs::exists(fs::path(base_) / id)) << c.what;
  }
}

// Standard error is drained while standard output stays open, so a script that
// writes far more than a pipe holds never stalls; its lines follow stdout's.
TEST_F(VenvExecutorTest, StderrFloodWhileStdoutIsOpenNeverBlocks) {
  const std::string script =
      "import sys\n"
      "print('first', flush=True)\n"
      "for i in range(100000): sys.stderr.write('e%d\\n' % i)\n"
      "sys.stderr.flush()\n"
      "print('last')\n";
  Strings output = {"first", "last"};
  for (int i = 0; i < 100000; ++i) output.push_back("e" + std::to_string(i));
  EXPECT_EQ(Run("exec-flood", script),
            Expected("exec-flood", output, "Script execution completed successfully"));
}

TEST_F(VenvExecutorTest, UninstallableDependencyStopsTheJobAndKeepsTheDirectory) {
  // PIP_NO_INDEX, a job variable, also shows the variables reach pip: offline it fails at once.
  Strings entries =
      Run("exec-dep", "print('never')\n", Strings{"brindle-no-such-package", "second-package"},
          std::map<std::string, std::string>{{"PIP_NO_INDEX", "1"}});
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[2], "Installing dependency: brindle-no-such-package");
  const std::string prefix =
      "Failed to install dependency brindle-no-such-package: exit status 1\n";
  EXPECT_EQ(entries[3].substr(0, prefix.size()), prefix);
  EXPECT_NE(entries[3].find("brindle-no-such-package"), std::string::npos)
      << "pip's own output follows";
  EXPECT_TRUE(fs::is_directory(fs::path(base_) / "exec-dep" / ".venv"));
  EXPECT_FALSE(fs::exists(fs::path(base_) / "exec-dep" / "script.py"));
}

TEST_F(VenvExecutorTest, JobVariablesReachTheScriptButNotTheRunner) {
  ASSERT_EQ(std::getenv("BRINDLE_JOB_SECRET"), nullptr);
  Strings entries = Run(
      "exec-env", "import os\nprint(os.environ['BRINDLE_JOB_SECRET'], os.environ['BRINDLE_B'])\n",
      std::nullopt,
      std::map<std::string, std::string>{{"BRINDLE_JOB_SECRET", "s3cret"}, {"BRINDLE_B", "2"}});
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[2], "Setting environment variables: BRINDLE_B, BRINDLE_JOB_SECRET");
  EXPECT_EQ(entries[4], "s3cret 2");
  EXPECT_EQ(entries[5], "Script execution completed successfully" + kMarker);
  EXPECT_EQ(std::getenv("BRINDLE_JOB_SECRET"), nullptr);
}

TEST_F(VenvExecutorTest, RefusedIdsCreateNothing) {
  Strings ids = {"..", ".", "a/b", std::string("a\0b", 3), ""};
  Strings texts = {"\"..\"", "\".\"", "\"a/b\"", "\"a\\x00b\"", "\"\""};
#ifdef _WIN32
  // There the backslash separates folders too.
  ids.push_back("a\\b");
  texts.push_back("\"a\\\\b\"");
#endif
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(Run(ids[i], "print(1)\n"), Strings{"Invalid execution ID: " + texts[i] + kMarker})
        << texts[i];
  }
  EXPECT_TRUE(fs::is_empty(base_));
}

// A background program that keeps the streams open does not hold the job for
// longer than the grace period after the script ended; the grace runs on the
// runtime's clock.
TEST_F(VenvExecutorTest, LingeringChildDoesNotHoldTheJob) {
  testing::FakeClock clock;
  RuntimeOptions fake;
  fake.clock = &clock;
  Runtime runtime(config_, fake);
  auto run = std::async(std::launch::async, [&] {
    return RunOn(runtime, "exec-linger",
                 "import subprocess\nprint('before', flush=True)\n"
                 "subprocess.Popen(['sleep', '60'])\n");
  });
  // Two waits on the clock: the frame's ticker, and the grace after the script ended.
  ASSERT_TRUE(clock.WaitForWaiters(2));
  clock.Advance(runtime.limits().output_grace - 1ms);
  ASSERT_TRUE(clock.WaitForWaiters(2));
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "ended before the grace";
  clock.Advance(1ms);
  EXPECT_EQ(run.get(),
            Expected("exec-linger", {"before"}, "Script execution completed successfully"));
}

// A cancel ends the script with SIGTERM; one that ignores it is killed once the
// grace has passed on the runtime's clock. The log keeps the output and closes
// with the cancel entry alone; the project directory goes.
TEST_F(VenvExecutorTest, CancelEndsTheScriptAndKillsItAfterTheGrace) {
#ifdef _WIN32
  // The job object ends a job's processes at once: no SIGTERM to ignore, no grace.
  GTEST_SKIP() << "a script that ignores SIGTERM is a POSIX case";
#endif
  testing::FakeClock clock;
  RuntimeOptions fake;
  fake.clock = &clock;
  Runtime runtime(config_, fake);
  job::ExecutionCancel cancel;
  auto run = std::async(std::launch::async, [&] {
    return RunOn(runtime, "exec-cancel",
                 "import signal, time\nsignal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                 "print('ignoring', flush=True)\nopen('ready', 'w').close()\ntime.sleep(600)\n",
                 std::nullopt, std::nullopt, &cancel);
  });
  // Polled: nothing signals the moment; the bound only ends a failing test.
  const fs::path ready = fs::path(base_) / "exec-cancel" / "ready";
  for (int i = 0; i < 60'000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(fs::exists(ready));
  ASSERT_TRUE(cancel.Cancel("told to"));
  // Two waits on the clock: the frame's ticker and the grace before SIGKILL.
  ASSERT_TRUE(clock.WaitForWaiters(2));
  clock.Advance(runtime.limits().cancel_grace - 1ms);
  ASSERT_TRUE(clock.WaitForWaiters(2));
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "killed before the grace";
  clock.Advance(1ms);
  EXPECT_EQ(run.get(), Expected("exec-cancel", {"ignoring"}, "Execution cancelled: told to"));
  EXPECT_FALSE(fs::exists(fs::path(base_) / "exec-cancel"));
}

}  // namespace
}  // namespace brindle

// The controls a service needs, through the real binary against a fake job
// server, for both handlers: a graceful stop on SIGTERM (the job's output, then
// the end-marked cancel entry; nothing of the job left behind; exit status 0), a
// job that ends within the stop's time, a second signal, the concurrency limit
// and the job time-out. The docker cases need the engine and the test image
// (source scripts/docker-test-env.sh) and skip without them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "net/job.h"
#include "platform/exec_search.h"
#include "support/fake_server.h"
#include "support/fast_python.h"
#include "support/received_logs.h"
#include "support/run_binary.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Reply;
using testing::RunOptions;
using testing::RunResult;
using Strings = std::vector<std::string>;

const std::string kMarker(kEndMarker);
const std::string kStopped = "Execution cancelled: runner is stopping" + kMarker;

bool EndMarked(const std::string& message) { return message.ends_with(kMarker); }

std::size_t CountEndMarked(const Strings& messages) {
  return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), EndMarked));
}

bool Contains(const Strings& messages, const std::string& text) {
  return std::find(messages.begin(), messages.end(), text) != messages.end();
}

std::string Docker(const std::vector<std::string>& args) {
  RunOptions run;
  run.program = platform::LookPath("docker").value_or("docker");
  run.args = args;
  run.timeout = 60s;
  return testing::RunProgram(run).out;
}

const char kLongScript[] = "time.sleep(600)\n";

class ServiceControlsTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    handler_ = GetParam();
    if (docker()) {
      const char* skip = std::getenv("BRINDLE_DOCKER_SKIP");
      if (skip != nullptr && *skip != '\0') GTEST_SKIP() << "docker tests skipped: " << skip;
      const char* image = std::getenv("BRINDLE_TEST_IMAGE");
      if (image == nullptr)
        GTEST_SKIP() << "docker tests skipped: BRINDLE_TEST_IMAGE not set (source "
                        "scripts/docker-test-env.sh first)";
      image_ = image;
      RunOptions version;
      version.program = platform::LookPath("docker").value_or("docker");
      version.args = {"version"};
      if (testing::RunProgram(version).status != 0)
        GTEST_SKIP() << "docker tests skipped: the engine does not answer";
    } else {
      testing::WriteFastPython(bin_.path());
    }
    server_.On("POST", "/job/logs", Reply::Status(200));
  }

  bool docker() const { return std::string(handler_) == "docker"; }

  void WriteConfig(std::map<std::string, std::string> settings) {
    settings.emplace("server-url", server_.url());
    settings.emplace("token", "tok");
    settings.emplace("jobhandler", handler_);
    settings.emplace("fetch_frequency", "3600");
    std::string yaml;
    for (const auto& [k, v] : settings) yaml += k + ": " + v + "\n";
    std::filesystem::create_directories(home_.Join(".brindle"));
    testing::WriteFile(home_.Join(".brindle/config.yaml"), yaml);
  }

  // The job as the server hands it out. Its script's first line names what the
  // test looks for afterwards: the script's process ID (venv) or the container's
  // host name, which is its ID (docker).
  std::string JobJson(const std::string& id, const std::string& body) const {
    const std::string script = "import os, socket, time\nprint(" +
                               std::string(docker() ? "socket.gethostname()" : "os.getpid()") +
                               ", flush=True)\nprint('started', flush=True)\n" + body;
    nlohmann::json job = {{"id", id}, {"script", script}};
    if (docker()) job["image"] = image_;
    return job.dump();
  }
  // A long job. venv: its script first leaves a program behind in a session of
  // its own, out of the script's process group, and names it ("left PID"): a
  // cancel must end it too.
  std::string LongBody() const {
    if (docker()) return kLongScript;
    return std::string(
               "import subprocess, sys\n"
               "left = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(600)'],"
               " start_new_session=True)\n"
               "print('left', left.pid, flush=True)\n") +
           kLongScript;
  }
  void QueueJob(const std::string& id, const std::string& body) {
    server_.Once("GET", "/job/fetch_job", Reply::Status(200, JobJson(id, body)));
  }

  RunOptions Options(RunOptions o = {}) {
    if (o.args.empty()) o.args = {"start-runner"};
    o.env_set["HOME"] = home_.path();
    o.env_set["TMPDIR"] = scripts_.path();  // where the docker handler writes the script
    if (!docker()) o.env_set["PATH"] = bin_.path() + ":/usr/bin:/bin";
    o.cwd = work_.path();
    o.timeout = 120s;
    return o;
  }

  // The script of the job runs (its output has reached the server, or the
  // container runs it: the docker handler sends output only at the end).
  bool ScriptRuns(const std::string& id) {
    if (!docker()) return Contains(testing::ReceivedLogMessages(server_, id), "started");
    // Polling the engine is slow: at most every half second.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_poll_ < 500ms) return false;
    last_poll_ = now;
    for (const std::string& line : Lines(Docker({"ps", "-q", "--no-trunc"}))) {
      const std::string mounts =
          Docker({"inspect", "-f", "{{range .Mounts}}{{.Source}} {{end}}", line});
      if (mounts.find(scripts_.path()) == std::string::npos) continue;
      if (Docker({"top", line}).find("/script.py") != std::string::npos) return true;
    }
    return false;
  }

  // Containers, running or not, with a script file of this test bound in.
  Strings ContainersOfThisTest() {
    Strings out;
    for (const std::string& id : Lines(Docker({"ps", "-a", "-q", "--no-trunc"}))) {
      if (Docker({"inspect", "-f", "{{range .Mounts}}{{.Source}} {{end}}", id})
              .find(scripts_.path()) != std::string::npos)
        out.push_back(id);
    }
    return out;
  }

  static Strings Lines(const std::string& text) {
    Strings out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      if (nl > start) out.push_back(text.substr(start, nl - start));
    return out;
  }

  // Nothing of the job is left: no project directory, script file or container,
  // and no process of the script (named by its first output line, when it ran)
  // or that it left behind (named "left PID").
  void ExpectNothingLeft(const std::string& id, const Strings& messages) {
    EXPECT_TRUE(std::filesystem::is_empty(scripts_.path())) << "a script file is left behind";
    if (docker()) {
      EXPECT_EQ(ContainersOfThisTest(), Strings{}) << "containers left behind";
      return;
    }
    EXPECT_FALSE(std::filesystem::exists(work_.Join(id))) << "project directory left behind";
    const auto started = std::find(messages.begin(), messages.end(), "started");
    if (started == messages.end() || started == messages.begin()) return;
    const pid_t pid = static_cast<pid_t>(std::stol(*(started - 1)));
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "process " << pid << " left behind";
    for (const std::string& message : messages) {
      if (message.rfind("left ", 0) != 0) continue;
      const pid_t left = static_cast<pid_t>(std::stol(message.substr(5)));
      EXPECT_TRUE(::kill(left, 0) != 0 && errno == ESRCH) << "process " << left << " left behind";
    }
  }

  std::string Completion() const {
    return (docker() ? "Script Execution completed!!! "
                     : "Script execution completed successfully") +
           kMarker;
  }

  const char* handler_ = "";
  std::string image_;
  FakeServer server_;
  testing::TempDir home_, work_, bin_, scripts_;
  std::chrono::steady_clock::time_point last_poll_{};
};

// SIGTERM with shutdown_timeout 2: the loop stops fetching, the job runs on for
// the timeout, then is cancelled; its output arrives before the one end-marked
// cancel entry and the process exits with status 0.
TEST_P(ServiceControlsTest, GracefulStopCancelsWhatStillRunsAtTheTimeout) {
  WriteConfig({{"shutdown_timeout", "2"}});
  QueueJob("job-1", LongBody());
  RunOptions o;
  o.interrupt_signal = SIGTERM;
  o.interrupt_when = [&](const std::string&, const std::string&) { return ScriptRuns("job-1"); };
  const RunResult r = testing::RunProgram(Options(std::move(o)));
  EXPECT_TRUE(r.interrupted) << r.err;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("INFO Runner is stopping executions=1\n"), std::string::npos) << r.err;
  const Strings messages = testing::ReceivedLogMessages(server_, "job-1");
  EXPECT_TRUE(Contains(messages, "started")) << ::testing::PrintToString(messages);
  if (!docker()) {
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
      return m.rfind("left ", 0) == 0;
    })) << "the script left nothing behind to look for";
  }
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), kStopped);
  EXPECT_EQ(CountEndMarked(messages), 1u);
  ExpectNothingLeft("job-1", messages);
  EXPECT_EQ(server_.Requests().front().target, "/job/fetch_job");
}

// A job that ends within the stop's time completes as usual: nothing is cancelled.
TEST_P(ServiceControlsTest, AJobEndingWithinTheStopTimeCompletes) {
  WriteConfig({{"shutdown_timeout", "60"}});
  // Long enough for the engine, slow to poll on a loaded machine, to be seen
  // running it before it ends.
  QueueJob("job-1",
           docker() ? "time.sleep(10)\nprint('done')\n" : "time.sleep(2)\nprint('done')\n");
  RunOptions o;
  o.interrupt_signal = SIGTERM;
  o.interrupt_when = [&](const std::string&, const std::string&) { return ScriptRuns("job-1"); };
  const RunResult r = testing::RunProgram(Options(std::move(o)));
  EXPECT_TRUE(r.interrupted) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  const Strings messages = testing::ReceivedLogMessages(server_, "job-1");
  EXPECT_TRUE(Contains(messages, "done")) << ::testing::PrintToString(messages);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), Completion());
  EXPECT_EQ(CountEndMarked(messages), 1u);
  std::size_t fetches = 0;
  for (const auto& req : server_.Requests()) fetches += req.target == "/job/fetch_job";
  EXPECT_EQ(fetches, 1u) << "no fetch after the signal";
}

// A second signal cancels at once, long before the stop's time is up (the run's
// own limit, 120 s, is far below it).
TEST_P(ServiceControlsTest, ASecondSignalCancelsAtOnce) {
  WriteConfig({{"shutdown_timeout", "600"}});
  QueueJob("job-1", kLongScript);
  RunOptions o;
  o.interrupt_signal = SIGTERM;
  o.interrupt_when = [&](const std::string&, const std::string&) { return ScriptRuns("job-1"); };
  o.interrupt_again_when = [](const std::string&, const std::string& err) {
    return err.find("INFO Runner is stopping") != std::string::npos;
  };
  const RunResult r = testing::RunProgram(Options(std::move(o)));
  EXPECT_TRUE(r.interrupted_again) << r.err;
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  const Strings messages = testing::ReceivedLogMessages(server_, "job-1");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), kStopped);
  EXPECT_EQ(CountEndMarked(messages), 1u);
  ExpectNothingLeft("job-1", messages);
}

// job_timeout 1: a script that sleeps is cancelled with the time-out's reason,
// and nothing of it is left.
TEST_P(ServiceControlsTest, JobTimeoutCancelsWithItsReason) {
  WriteConfig({{"job_timeout", "1"}});
  QueueJob("job-1", kLongScript);
  RunOptions o;
  o.interrupt_when = [&](const std::string&, const std::string&) {
    const Strings messages = testing::ReceivedLogMessages(server_, "job-1");
    return !messages.empty() && EndMarked(messages.back());
  };
  const RunResult r = testing::RunProgram(Options(std::move(o)));
  EXPECT_TRUE(r.interrupted) << r.err;
  const Strings messages = testing::ReceivedLogMessages(server_, "job-1");
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Execution cancelled: timed out after 1s" + kMarker);
  EXPECT_EQ(CountEndMarked(messages), 1u);
  ExpectNothingLeft("job-1", messages);
}

// max_concurrent_jobs 1 with three queued jobs: no fetch while one runs, and all
// three run in turn. (A job counts as running from the answer that handed it
// out until its end-marked entry arrived, which the runner posts right after the
// job ends, well within the two-second interval before its next fetch.)
TEST_P(ServiceControlsTest, ConcurrencyLimitRunsQueuedJobsInTurn) {
  WriteConfig({{"max_concurrent_jobs", "1"}, {"fetch_frequency", "2"}});
  auto ended = [&] {
    int n = 0;
    for (const char* id : {"job-1", "job-2", "job-3"}) {
      const Strings messages = testing::ReceivedLogMessages(server_, id);
      n += !messages.empty() && EndMarked(messages.back());
    }
    return n;
  };
  std::mutex mu;
  int handed = 0, fetchesWhileRunning = 0;                // guarded by mu
  server_.OnOther([&](const testing::RecordedRequest&) {  // the fetches
    std::lock_guard lock(mu);
    if (handed > ended()) ++fetchesWhileRunning;
    if (handed == 3) return Reply::Status(404);
    ++handed;
    return Reply::Status(
        200, JobJson("job-" + std::to_string(handed), "time.sleep(3)\nprint('done')\n"));
  });
  RunOptions o;
  o.interrupt_when = [&](const std::string&, const std::string&) { return ended() == 3; };
  const RunResult r = testing::RunProgram(Options(std::move(o)));
  EXPECT_TRUE(r.interrupted) << r.err;
  std::lock_guard lock(mu);
  EXPECT_EQ(fetchesWhileRunning, 0);
  EXPECT_NE(r.err.find("INFO Concurrent job limit reached, waiting for a job to end "
                       "max_concurrent_jobs=1"),
            std::string::npos)
      << r.err;
  for (const char* id : {"job-1", "job-2", "job-3"}) {
    const Strings messages = testing::ReceivedLogMessages(server_, id);
    ASSERT_FALSE(messages.empty()) << id;
    EXPECT_EQ(messages.back(), Completion()) << id;
  }
}

// max_jobs 2 with five queued jobs: exactly two run (with two at once allowed,
// no fetch goes beyond the budget), both logs arrive whole, and the runner exits
// 0 by itself with its record.
TEST_P(ServiceControlsTest, MaxJobsRunsThatManyThenExits) {
  WriteConfig({{"max_jobs", "2"}, {"fetch_frequency", "1"}, {"max_concurrent_jobs", "2"}});
  for (int i = 1; i <= 5; ++i)
    QueueJob("job-" + std::to_string(i), "time.sleep(1)\nprint('done')\n");
  const RunResult r = testing::RunProgram(Options());
  EXPECT_FALSE(r.timed_out) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("INFO Runner is done: max_jobs reached max_jobs=2\n"), std::string::npos)
      << r.err;
  for (const char* id : {"job-1", "job-2"}) {
    const Strings messages = testing::ReceivedLogMessages(server_, id);
    ASSERT_FALSE(messages.empty()) << id;
    EXPECT_TRUE(Contains(messages, "done")) << id;
    EXPECT_EQ(messages.back(), Completion()) << id;
  }
  std::size_t fetches = 0;
  for (const auto& req : server_.Requests()) fetches += req.target == "/job/fetch_job";
  EXPECT_EQ(fetches, 2u) << "nothing fetched beyond the budget";
  ExpectNothingLeft("job-1", testing::ReceivedLogMessages(server_, "job-1"));
}

// The keys go through the settings store: a YAML or JSON settings file, and the
// upper-cased environment variable over the file's value.
TEST_P(ServiceControlsTest, KeysAreReadFromEveryFormatAndTheEnvironment) {
  if (docker()) GTEST_SKIP() << "the settings are read the same way for both handlers";
  struct Case {
    const char* what;
    std::string yaml_value;  // empty: a JSON settings file holds the value instead
    std::map<std::string, std::string> env;
    std::string reason;
  } cases[] = {
      {"YAML", "1", {}, "timed out after 1s"},
      {"JSON", "", {}, "timed out after 2s"},
      {"environment over the file", "600", {{"JOB_TIMEOUT", "1"}}, "timed out after 1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.ClearRequests();
    const std::string id = std::string("job-") + c.what[0];
    QueueJob(id, kLongScript);
    RunOptions o;
    if (c.yaml_value.empty()) {
      const std::string json = home_.Join("settings.json");
      testing::WriteFile(json, nlohmann::json({{"server-url", server_.url()},
                                               {"token", "tok"},
                                               {"jobhandler", handler_},
                                               {"fetch_frequency", 3600},
                                               {"job_timeout", 2}})
                                   .dump());
      o.args = {"start-runner", "--config", json};
    } else {
      WriteConfig({{"job_timeout", c.yaml_value}});
    }
    o.env_set = c.env;
    o.interrupt_when = [&](const std::string&, const std::string&) {
      const Strings messages = testing::ReceivedLogMessages(server_, id);
      return !messages.empty() && EndMarked(messages.back());
    };
    const RunResult r = testing::RunProgram(Options(std::move(o)));
    EXPECT_TRUE(r.interrupted) << r.err;
    const Strings messages = testing::ReceivedLogMessages(server_, id);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Execution cancelled: " + c.reason + kMarker);
  }
}

INSTANTIATE_TEST_SUITE_P(Handlers, ServiceControlsTest, ::testing::Values("python_venv", "docker"),
                         [](const auto& info) {
                           return std::string(info.param) == "docker" ? std::string("docker")
                                                                      : std::string("venv");
                         });

}  // namespace
}  // namespace brindle

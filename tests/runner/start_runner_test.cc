// start-runner through the real binary: start-up records, a fetch against a fake
// server, a job run end to end, and the end of the process on an interrupt.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "net/job.h"
#include "platform/exec_search.h"
#include "support/env.h"
#include "support/fake_server.h"
#include "support/received_logs.h"
#include "support/run_binary.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Reply;
using testing::RunOptions;
using testing::RunResult;

// Records after the config-file line, timestamps masked.
std::vector<std::string> Records(const std::string& err) {
  std::vector<std::string> out;
  // The expected records in this file begin with "TS", the mask's replacement for the time, so
  // they compare equal from run to run.
  std::istringstream in(testing::MaskTimestamps(err));
  for (std::string line; std::getline(in, line);) {
    // Only the config-file line is dropped, wherever it stands. Every other line is kept, even an
    // empty one, so an unexpected record makes the comparison fail.
    if (line.find("Using config file:") == std::string::npos) out.push_back(line);
  }
  return out;
}

// Each test gets its own temporary home and working directory. WriteConfig has to come before
// Start, because the program reads its settings from the home directory when it starts.
class StartRunnerTest : public ::testing::Test {
 protected:
  // Values go into the YAML as they are, without quotes: {"fetch_frequency", "90"} becomes the
  // line "fetch_frequency: 90". Each call replaces the whole file, so a setting left out of the
  // map is absent for the next start.
  void WriteConfig(const std::map<std::string, std::string>& settings) {
    std::string yaml;
    for (const auto& [k, v] : settings) yaml += k + ": " + v + "\n";
    std::filesystem::create_directories(home_.Join(".brindle"));
    testing::WriteFile(home_.Join(".brindle/config.yaml"), yaml);
  }
  // Runs the binary to its end and returns its output and status. With no interrupt_when the
  // program has to stop by itself within the timeout; otherwise the predicate looks at the output
  // and says when to interrupt.
  RunResult Start(std::chrono::seconds timeout, std::map<std::string, std::string> env = {},
                  decltype(RunOptions::interrupt_when) interrupt_when = nullptr) {
    RunOptions o;
    o.interrupt_when = std::move(interrupt_when);
    o.args = {"start-runner"};
    o.env_set = std::move(env);
    // Set after the caller's map has been moved in, so the temporary home wins over any value a
    // test passes.
    o.env_set[testing::kHomeVariable] = home_.path();
#ifdef _WIN32
    // The stand-in interpreter is the "python" the program finds.
    if (o.env_set.count("PATH") == 0) o.env_set["PATH"] = StandInPath();
#endif
    o.cwd = work_.path();
    o.timeout = timeout;
    return RunProgram(o);
  }

#ifdef _WIN32
  static std::string StandInPath() {
    const std::string python = testing::StandInProgram("python");
    return python.substr(0, python.rfind('\\')) + ";" + testing::GetEnv("PATH").value_or("");
  }
#endif

  testing::TempDir home_;
  testing::TempDir work_;
};

// The cases stop at successive start-up steps: server URL, handler, Python lookup. Each lists the
// complete records up to its stop, so a step that ran too far or in another order would show.
TEST_F(StartRunnerTest, FailedStartsPrintTheirRecordAndStop) {
  // Each of these starts ends before the first fetch, so nothing has to listen at this address.
  const std::string url = "http://127.0.0.1:1";
  struct Case {
    const char* what;
    std::map<std::string, std::string> settings;
    std::map<std::string, std::string> env;
    std::vector<std::string> records;
  } cases[] = {
      {"no server URL: only the warning",
       {{"jobhandler", "docker"}, {"fetch_frequency", "1"}},
       {},
       {"TS WARN Server URL is not set. Please register runner first."}},
      {"handler names are case-sensitive; an absent interval is 5s",
       {{"server-url", url}, {"jobhandler", "Docker"}},
       {},
       {"TS INFO Using server URL serverURL=" + url, "TS INFO Using fetch frequency frequency=5s",
        "TS ERROR Invalid job handler specified jobHandler=Docker"}},
      {"no handler; a negative interval is 5s",
       {{"server-url", url}, {"fetch_frequency", "-3"}},
       {},
       {"TS INFO Using server URL serverURL=" + url, "TS INFO Using fetch frequency frequency=5s",
        "TS ERROR Invalid job handler specified jobHandler=\"\""}},
      {"no Python on an empty PATH",
       {{"server-url", url}, {"fetch_frequency", "90"}, {"jobhandler", "python_venv"}},
       {{"PATH", ""}},
       {"TS INFO Using server URL serverURL=" + url,
        "TS INFO Using fetch frequency frequency=1m30s",
        "TS INFO Using Python virtual environment as job handler",
        "TS ERROR Could not find Python executable. Please install python."}},
  };
  for (const auto& c : cases) {
    WriteConfig(c.settings);
    RunResult r = Start(60s, c.env);
    EXPECT_FALSE(r.timed_out) << c.what;
    // These failed starts still exit with status 0; only the records tell why the program stopped.
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(Records(r.err), c.records) << c.what << "\n" << r.err;
  }
}

// The loop's timing is tested on a fake clock (runner_loop_test.cc); here the
// binary shows its records, what it sends, and that an interrupt ends it at once.
TEST_F(StartRunnerTest, RunnerPollsAnEmptyServerUntilInterrupted) {
  FakeServer server;  // answers 404: no job
  // 3600 seconds is far beyond the 60 s timeout of the run, so a second fetch cannot happen and
  // the request count below is exact.
  WriteConfig({{"server-url", server.url()},
               {"fetch_frequency", "3600"},
               {"jobhandler", "python_venv"},
               {"runnerid", "runner-1"},
               {"token", "tok"}});
  // Kept without the time, because it is searched for in the raw stderr, where the time is not
  // masked yet. The expected list puts "TS " in front of it.
  const std::string failed = "INFO Fetching job failed error=\"No Jobs available.\"";
  // Interrupting only after this record appears means that start-up and one whole fetch are over,
  // and the loop is about to wait or waiting.
  RunResult r = Start(60s, {}, [&](const std::string&, const std::string& err) {
    return err.find(failed) != std::string::npos;
  });
  EXPECT_TRUE(r.interrupted) << r.err;
  EXPECT_EQ(r.status, testing::kInterruptedStatus) << "no handler: the interrupt ends the process";
#ifdef _WIN32
  const std::string python = testing::StandInProgram("python");
#else
  // "python" is tried before "python3", and the record has to name the path found. With neither
  // installed the value is empty and the comparison fails.
  const std::string python =
      platform::LookPath("python").value_or(platform::LookPath("python3").value_or(""));
#endif
  EXPECT_EQ(Records(r.err), (std::vector<std::string>{
                                "TS INFO Using server URL serverURL=" + server.url(),
                                "TS INFO Using fetch frequency frequency=1h0m0s",
                                "TS INFO Using Python virtual environment as job handler",
                                "TS INFO Using Python executable as PythonExecutable=" + python,
                                "TS INFO Runner is starting...",
                                "TS " + failed,
                            }));
  // Fatal on failure, since the next line takes the first request.
  ASSERT_EQ(server.RequestCount(), 1u) << "one fetch, then the hour-long wait";
  const auto first = server.Requests().at(0);
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.target, "/job/fetch_job");
  EXPECT_EQ(first.body, "{\"id\":\"runner-1\"}");
  EXPECT_EQ(first.Header("Authorization"), "Bearer tok");
  // WriteConfig did not write this key, so finding it shows that the program stored the
  // interpreter it found in the config file.
  EXPECT_NE(
      testing::ReadFile(home_.Join(".brindle/config.yaml")).find("pythonexecutable: " + python),
      std::string::npos);
}

// A job the server hands out runs as an execution of the real program, and its
// log reaches the server, end-marked, while the loop waits for its next pass.
TEST_F(StartRunnerTest, FetchedJobRunsAndShipsItsLog) {
#ifdef _WIN32
  const std::string path = StandInPath();
#else
  // A fast stand-in for "python -m venv" as the first "python" on PATH.
  testing::TempDir bin;
  const std::string python3 = platform::LookPath("python3").value_or("python3");
  // For "python -m venv DIR" the script adds --without-pip, which skips installing pip, the slow
  // part. Any other call goes through with its arguments unchanged. exec replaces the shell, so
  // the interpreter itself receives signals and gives the exit status.
  testing::WriteFile(bin.Join("python"),
                     "#!/bin/sh\n"
                     "if [ \"$1\" = -m ] && [ \"$2\" = venv ]; then exec \"" +
                         python3 +
                         "\" -m venv --without-pip \"$3\"; fi\n"
                         "exec \"" +
                         python3 + "\" \"$@\"\n");
  ::chmod(bin.Join("python").c_str(), 0755);
  const std::string path = bin.path() + ":/usr/bin:/bin";
#endif

  FakeServer server;
  // In the raw string, \n is a JSON escape, so the script's text ends in one newline once parsed.
  server.Once("GET", "/job/fetch_job",
              Reply::Status(200, R"({"id":"job-1","script":"print('hello from job-1')\n"})"));
  server.On("POST", "/job/logs", Reply::Status(200));
  WriteConfig({{"server-url", server.url()},
               {"fetch_frequency", "3600"},
               {"jobhandler", "python_venv"},
               {"token", "tok"}});
  // The run is interrupted only when the newest message received carries the end marker, so the
  // interrupt cannot cut off the log. The empty check comes first because back() needs an element.
  RunResult r = Start(60s, {{"PATH", path}}, [&](const std::string&, const std::string&) {
    const auto messages = testing::ReceivedLogMessages(server, "job-1");
    return !messages.empty() && messages.back().find(std::string(kEndMarker)) != std::string::npos;
  });
  EXPECT_TRUE(r.interrupted) << r.err;
  EXPECT_NE(r.err.find("INFO Executing job: JobId=job-1"), std::string::npos) << r.err;
  const std::vector<std::string> messages = testing::ReceivedLogMessages(server, "job-1");
  ASSERT_FALSE(messages.empty());
  // Searched for anywhere in the list, which leaves room for other lines before or after the
  // script's own output.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "hello from job-1"), messages.end());
  EXPECT_EQ(messages.back(), "Script execution completed successfully" + std::string(kEndMarker));
}

}  // namespace
}  // namespace brindle

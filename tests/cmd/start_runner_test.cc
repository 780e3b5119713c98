// start-runner through the real binary: start-up records, a fetch against a fake
// server, a job run end to end, and the end of the process on an interrupt.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/job.h"
#include "platform/exec_search.h"
#include "support/env.h"
#include "support/fake_server.h"
#ifndef _WIN32
#include "support/fast_python.h"
#endif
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
  std::istringstream in(testing::MaskTimestamps(err));
  for (std::string line; std::getline(in, line);) {
    if (line.find("Using config file:") == std::string::npos) out.push_back(line);
  }
  return out;
}

class StartRunnerTest : public ::testing::Test {
 protected:
  void WriteConfig(const std::map<std::string, std::string>& settings) {
    std::string yaml;
    for (const auto& [k, v] : settings) yaml += k + ": " + v + "\n";
    std::filesystem::create_directories(home_.Join(".brindle"));
    testing::WriteFile(home_.Join(".brindle/config.yaml"), yaml);
  }
  RunResult Start(std::chrono::seconds timeout, std::map<std::string, std::string> env = {},
                  decltype(RunOptions::interrupt_when) interrupt_when = nullptr) {
    RunOptions o;
    o.interrupt_when = std::move(interrupt_when);
    o.args = {"start-runner"};
    o.env_set = std::move(env);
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

TEST_F(StartRunnerTest, FailedStartsPrintTheirRecordAndStop) {
  const std::string url = "http://127.0.0.1:1";
  struct Case {
    const char* what;
    std::map<std::string, std::string> settings;
    std::map<std::string, std::string> env;
    std::vector<std::string> records;
    int status = 0;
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
      {"a password in the URL is redacted as in error texts",
       {{"server-url", "http://ci:s3cret@127.0.0.1:1/api"}, {"jobhandler", "Docker"}},
       {},
       {"TS INFO Using server URL serverURL=http://ci:xxxxx@127.0.0.1:1/api",
        "TS INFO Using fetch frequency frequency=5s",
        "TS ERROR Invalid job handler specified jobHandler=Docker"}},
      {"SERVER_URL, as a unit's Environment= can set it, stands in for server-url",
       {{"jobhandler", "Docker"}},
       {{"SERVER_URL", url}},
       {"TS INFO Using server URL serverURL=" + url, "TS INFO Using fetch frequency frequency=5s",
        "TS ERROR Invalid job handler specified jobHandler=Docker"}},
      {"SERVER-URL wins over SERVER_URL",
       {{"jobhandler", "Docker"}},
       {{"SERVER-URL", url}, {"SERVER_URL", "http://127.0.0.1:2"}},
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
      {"a value that does not fit its key stops the start, naming both",
       {{"server-url", url}, {"jobhandler", "python_venv"}, {"job_timeout", "1.5"}},
       {},
       {"TS ERROR Invalid setting error=\"invalid value for job_timeout: \\\"1.5\\\": not whole "
        "seconds or a duration such as 1m30s\""},
       1},
      {"the same from the environment",
       {{"server-url", url}, {"jobhandler", "python_venv"}},
       {{"VENV_TEMPLATE", "yes"}},
       {"TS ERROR Invalid setting error=\"invalid value for venv_template: \\\"yes\\\": not true "
        "or false\""},
       1},
  };
  for (const auto& c : cases) {
    WriteConfig(c.settings);
    RunResult r = Start(60s, c.env);
    EXPECT_FALSE(r.timed_out) << c.what;
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(Records(r.err), c.records) << c.what << "\n" << r.err;
  }
}

// A runner asked to confine its venv jobs never runs one unconfined: where the
// sandbox cannot be had it does not start, and says what is missing.
TEST_F(StartRunnerTest, NoSandboxNoStart) {
  const std::string url = "http://127.0.0.1:1";
  WriteConfig({{"server-url", url}, {"jobhandler", "python_venv"}, {"venv_network", "none"}});
  RunResult r = Start(60s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Records(r.err), std::vector<std::string>{
                                "TS ERROR Invalid setting error=\"invalid value for "
                                "venv_network: \\\"none\\\": needs venv_sandbox set to true\""});

  WriteConfig({{"server-url", url}, {"jobhandler", "python_venv"}, {"venv_sandbox", "true"}});
  std::map<std::string, std::string> env;
#ifdef _WIN32
  const std::string missing =
      "venv_sandbox is not available on Windows: the sandbox needs Linux user namespaces and "
      "bubblewrap; set venv_sandbox to false (and remove venv_network) to run venv jobs here";
#else
  // An interpreter on a PATH without bubblewrap.
  const std::string bin = home_.Join("bin");
  std::filesystem::create_directories(bin);
  testing::WriteFastPython(bin);
  env["PATH"] = bin;
  const std::string missing =
      "venv_sandbox is on, but bubblewrap (bwrap) is not installed or not on PATH: install the "
      "bubblewrap package (apt-get install bubblewrap), or turn venv_sandbox off";
#endif
  r = Start(60s, env);
  EXPECT_EQ(r.status, 1);
  const std::vector<std::string> records = Records(r.err);
  ASSERT_FALSE(records.empty()) << r.err;
  EXPECT_EQ(records.back(), "TS " + missing);
  EXPECT_EQ(records.end()[-2].rfind("TS INFO Using Python executable as", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

// console_format json: every record, from the settings file's own on, is one
// JSON object per line.
TEST_F(StartRunnerTest, JsonRecordsFromTheFirstOneOn) {
  WriteConfig({{"jobhandler", "docker"}});
  RunResult r = Start(60s, {{"CONSOLE_FORMAT", "json"}});
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<nlohmann::json> records;
  std::istringstream in(r.err);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object()) << line;
    records.push_back(record);
  }
  ASSERT_EQ(records.size(), 2u) << r.err;
  EXPECT_EQ(records[0]["msg"], "Using config file:");
  EXPECT_EQ(records[0]["level"], "INFO");
  EXPECT_EQ(records[1]["msg"], "Server URL is not set. Please register runner first.");
  EXPECT_EQ(records[1]["level"], "WARN");
}

// The loop's timing is tested on a fake clock (runner_loop_test.cc); here the
// binary shows its records, what it sends, and that an interrupt ends it at once.
TEST_F(StartRunnerTest, RunnerPollsAnEmptyServerUntilInterrupted) {
  FakeServer server;  // answers 404: no job
  WriteConfig({{"server-url", server.url()},
               {"fetch_frequency", "3600"},
               {"jobhandler", "python_venv"},
               {"runnerid", "runner-1"},
               {"token", "tok"}});
  const std::string failed = "INFO Fetching job failed error=\"No Jobs available.\"";
  RunResult r = Start(60s, {}, [&](const std::string&, const std::string& err) {
    return err.find(failed) != std::string::npos;
  });
  EXPECT_TRUE(r.interrupted) << r.err;
  EXPECT_EQ(r.status, testing::kInterruptedStatus) << "no handler: the interrupt ends the process";
#ifdef _WIN32
  const std::string python = testing::StandInProgram("python");
#else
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
  ASSERT_EQ(server.RequestCount(), 1u) << "one fetch, then the hour-long wait";
  const auto first = server.Requests().at(0);
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.target, "/job/fetch_job");
  EXPECT_EQ(first.body, "{\"id\":\"runner-1\"}");
  EXPECT_EQ(first.Header("Authorization"), "Bearer tok");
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
  testing::TempDir bin;
  testing::WriteFastPython(bin.path());
  const std::string path = bin.path() + ":/usr/bin:/bin";
#endif

  FakeServer server;
  server.Once("GET", "/job/fetch_job",
              Reply::Status(200, R"({"id":"job-1","script":"print('hello from job-1')\n"})"));
  server.On("POST", "/job/logs", Reply::Status(200));
  WriteConfig({{"server-url", server.url()},
               {"fetch_frequency", "3600"},
               {"jobhandler", "python_venv"},
               {"token", "tok"}});
  RunResult r = Start(60s, {{"PATH", path}}, [&](const std::string&, const std::string&) {
    const auto messages = testing::ReceivedLogMessages(server, "job-1");
    return !messages.empty() && messages.back().find(std::string(kEndMarker)) != std::string::npos;
  });
  EXPECT_TRUE(r.interrupted) << r.err;
  EXPECT_NE(r.err.find("INFO Executing job: JobId=job-1"), std::string::npos) << r.err;
  const std::vector<std::string> messages = testing::ReceivedLogMessages(server, "job-1");
  ASSERT_FALSE(messages.empty());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "hello from job-1"), messages.end());
  EXPECT_EQ(messages.back(), "Script execution completed successfully" + std::string(kEndMarker));
}

#ifndef _WIN32
// The job server goes away for 3 s while a job prints a numbered line every
// 100 ms, then comes back on the same port: every line arrives once, in order,
// and the end-marked entry last.
TEST_F(StartRunnerTest, LogLinesSurviveAServerRestart) {
  testing::TempDir bin;
  testing::WriteFastPython(bin.path());
  const std::string script =
      "import time\n"
      "for i in range(60):\n"
      "    print('line %d' % i, flush=True)\n"
      "    time.sleep(0.1)\n";

  std::mutex mu;
  std::optional<FakeServer> server;  // guarded by mu
  std::vector<std::string> before;   // guarded by mu: what the first server received
  server.emplace();
  server->Once("GET", "/job/fetch_job",
               Reply::Status(200, nlohmann::json{{"id", "job-r"}, {"script", script}}.dump()));
  server->On("POST", "/job/logs", Reply::Status(200));
  const int port = server->port();
  WriteConfig({{"server-url", server->url()},
               {"fetch_frequency", "3600"},
               {"jobhandler", "python_venv"},
               {"token", "tok"}});
  auto received = [&] {
    std::lock_guard lock(mu);
    std::vector<std::string> all = before;
    if (server) {
      const auto later = testing::ReceivedLogMessages(*server, "job-r");
      all.insert(all.end(), later.begin(), later.end());
    }
    return all;
  };

  std::thread outage([&] {
    // Real time here: the outage is the server's, not a limit of the program.
    for (int i = 0; i < 600; ++i) {
      const auto messages = received();
      if (std::find(messages.begin(), messages.end(), "line 10") != messages.end()) break;
      std::this_thread::sleep_for(50ms);
    }
    {
      std::lock_guard lock(mu);
      before = testing::ReceivedLogMessages(*server, "job-r");
      server.reset();
    }
    std::this_thread::sleep_for(3s);
    std::lock_guard lock(mu);
    server.emplace(port);
    server->On("POST", "/job/logs", Reply::Status(200));
  });
  RunResult r = Start(120s, {{"PATH", bin.path() + ":/usr/bin:/bin"}},
                      [&](const std::string&, const std::string&) {
                        const auto messages = received();
                        return !messages.empty() &&
                               messages.back().find(std::string(kEndMarker)) != std::string::npos;
                      });
  outage.join();
  EXPECT_TRUE(r.interrupted) << r.err;
  EXPECT_NE(r.out.find("Failed to send logs to server: "), std::string::npos)
      << "the outage was not seen: " << r.out;
  std::vector<std::string> lines;
  const std::vector<std::string> messages = received();
  for (const std::string& m : messages) {
    if (m.rfind("line ", 0) == 0) lines.push_back(m);
  }
  std::vector<std::string> expected;
  for (int i = 0; i < 60; ++i) expected.push_back("line " + std::to_string(i));
  EXPECT_EQ(lines, expected);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "Script execution completed successfully" + std::string(kEndMarker));
}

#endif  // _WIN32

}  // namespace
}  // namespace brindle

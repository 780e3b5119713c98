// start-runner through the real binary: start-up records, the fetch loop against a
// fake server, and executions that overlap.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "net/job.h"
#include "platform/exec_search.h"
#include "support/fake_server.h"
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
  RunResult Start(std::chrono::seconds timeout, std::map<std::string, std::string> env = {}) {
    RunOptions o;
    o.args = {"start-runner"};
    o.env_set = std::move(env);
    o.env_set["HOME"] = home_.path();
    o.cwd = work_.path();
    o.timeout = timeout;
    return RunProgram(o);
  }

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
    EXPECT_EQ(r.status, 0) << c.what;
    EXPECT_EQ(Records(r.err), c.records) << c.what << "\n" << r.err;
  }
}

TEST_F(StartRunnerTest, RunnerPollsAnEmptyServerOncePerInterval) {
  FakeServer server;  // answers 404: no job
  WriteConfig({{"server-url", server.url()},
               {"fetch_frequency", "1"},
               {"jobhandler", "python_venv"},
               {"runnerid", "runner-1"},
               {"token", "tok"}});
  RunResult r = Start(4s);
  EXPECT_TRUE(r.timed_out) << "the loop never ends by itself";
  const std::string python =
      platform::LookPath("python").value_or(platform::LookPath("python3").value_or(""));
  std::vector<std::string> records = Records(r.err);
  ASSERT_GE(records.size(), 7u) << r.err;
  EXPECT_EQ(records[2], "TS INFO Using Python virtual environment as job handler");
  EXPECT_EQ(records[3], "TS INFO Using Python executable as PythonExecutable=" + python);
  EXPECT_EQ(records[4], "TS INFO Runner is starting...");
  for (std::size_t i = 5; i < records.size(); ++i) {
    EXPECT_EQ(records[i], "TS INFO Fetching job failed error=\"No Jobs available.\"");
  }
  // One fetch per second over four seconds, give or take a slow start.
  EXPECT_GE(server.RequestCount(), 2u);
  EXPECT_LE(server.RequestCount(), 5u);
  const auto first = server.Requests().at(0);
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.target, "/job/fetch_job");
  EXPECT_EQ(first.body, "{\"id\":\"runner-1\"}");
  EXPECT_NE(
      testing::ReadFile(home_.Join(".brindle/config.yaml")).find("pythonexecutable: " + python),
      std::string::npos);
}

// Jobs that outlast the interval overlap: the loop never waits for them.
TEST_F(StartRunnerTest, RunnerStartsAJobPerIntervalWhileEarlierOnesRun) {
  // A fast stand-in for "python -m venv" as the first "python" on PATH.
  testing::TempDir bin;
  const std::string python3 = platform::LookPath("python3").value_or("python3");
  testing::WriteFile(bin.Join("python"),
                     "#!/bin/sh\n"
                     "if [ \"$1\" = -m ] && [ \"$2\" = venv ]; then exec \"" +
                         python3 +
                         "\" -m venv --without-pip \"$3\"; fi\n"
                         "exec \"" +
                         python3 + "\" \"$@\"\n");
  ::chmod(bin.Join("python").c_str(), 0755);

  std::mutex mu;
  int handedOut = 0;
  std::map<std::string, std::chrono::steady_clock::time_point> started, ended;
  FakeServer server;
  server.OnOther([&](const testing::RecordedRequest& req) {
    std::lock_guard lock(mu);
    if (req.target == "/job/fetch_job") {
      if (handedOut == 3) return Reply::Status(404);
      nlohmann::json job = {
          {"id", "overlap-" + std::to_string(++handedOut)},
          {"script", "import time\nprint('start', flush=True)\ntime.sleep(5)\nprint('end')\n"}};
      return Reply::Status(200, job.dump());
    }
    auto batch = nlohmann::json::parse(req.body, nullptr, false);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& e : batch["logs"]) {
      const std::string id = e["executionID"], message = e["message"];
      if (message == "start") started[id] = now;
      if (message.find(std::string(kEndMarker)) != std::string::npos) ended[id] = now;
    }
    return Reply::Status(200);
  });
  WriteConfig({{"server-url", server.url()},
               {"fetch_frequency", "1"},
               {"jobhandler", "python_venv"},
               {"token", "tok"}});
  RunResult r = Start(12s, {{"PATH", bin.path() + ":/usr/bin:/bin"}});
  EXPECT_TRUE(r.timed_out);

  std::lock_guard lock(mu);
  ASSERT_EQ(handedOut, 3) << r.err;
  ASSERT_TRUE(started.count("overlap-2")) << r.err;
  // The first job had not ended (or not even by the time the runner was stopped).
  const bool overlapped = !ended.count("overlap-1") || started["overlap-2"] < ended["overlap-1"];
  EXPECT_TRUE(overlapped) << "the second job ran while the first was still running";
  EXPECT_NE(r.err.find("INFO Executing job: JobId=overlap-3"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace brindle

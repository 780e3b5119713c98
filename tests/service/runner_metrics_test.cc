// start-runner with metrics_listen, through the real binary: the endpoint's
// record, the counters after two jobs ran, jobs beside an endpoint flooded with
// connections, and a program installed from the build tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "net/job.h"
#include "support/fake_server.h"
#include "support/fast_python.h"
#include "support/raw_connection.h"
#include "support/received_logs.h"
#include "support/run_binary.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Reply;

// Each test starts the real program through Start, with the fake server as its job source, and
// judges it by its error output and, except in the address cases, by the text its endpoint serves.
// Start blocks until the run is over, so a test scrapes from inside the predicate it passes: once
// the program is interrupted the endpoint is gone. Port 0 in the config leaves the choice to the
// system, and the predicate takes the real port from the log. A scrape without a response gives
// "", in which no expected line is found, so the predicate simply tries again. Server replies must
// be registered before Start.
std::string Get(const std::string& url) {
  http::HttpClient client;
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.timeout = 10s;
  request.read_body = true;
  http::Outcome outcome = client.Send(request);
  auto* response = std::get_if<http::Response>(&outcome);
  return response != nullptr ? response->body : "";
}

// True once the newest log message received for job `id` holds the end marker. It is false while
// no message has come, so a predicate may ask from the start of the run.
bool Ended(const FakeServer& server, const std::string& id) {
  const auto messages = testing::ReceivedLogMessages(server, id);
  return !messages.empty() && messages.back().find(std::string(kEndMarker)) != std::string::npos;
}

class RunnerMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFastPython(bin_.path());
    // Start writes config.yaml into this directory and does not create it.
    std::filesystem::create_directories(home_.Join(".brindle"));
  }
  // `command`: the program and the arguments before "start-runner"; empty: the
  // binary under test.
  testing::RunResult Start(const std::string& listen,
                           decltype(testing::RunOptions::interrupt_when) until,
                           std::vector<std::string> command = {}) {
    // Written anew on each call, so one test can start the runner several times with different
    // addresses. The quotes keep the address a YAML string whatever it holds.
    testing::WriteFile(home_.Join(".brindle/config.yaml"),
                       "server-url: " + server_.url() +
                           "\nfetch_frequency: 1\njobhandler: python_venv\ntoken: t\n"
                           "metrics_listen: \"" +
                           listen + "\"\n");
    testing::RunOptions o;
    // The first element becomes the program and the rest go before "start-runner": {"/bin/sh",
    // "-c", SCRIPT, "sh", BINARY} runs as sh -c SCRIPT sh BINARY start-runner.
    if (!command.empty()) {
      o.program = command.front();
      o.args.assign(command.begin() + 1, command.end());
    }
    o.args.push_back("start-runner");
    o.cwd = work_.path();
    // PATH is set outright, with the directory filled in SetUp first, so that its interpreter is
    // found before one in /usr/bin.
    o.env_set = {{"HOME", home_.path()}, {"PATH", bin_.path() + ":/usr/bin:/bin"}};
    o.interrupt_when = std::move(until);
    return testing::RunProgram(o);
  }

  testing::TempDir bin_, home_, work_;
  FakeServer server_;
};

TEST_F(RunnerMetricsTest, TwoJobsShowInTheCounters) {
  server_.Once("GET", "/job/fetch_job", Reply::Status(200, R"j({"id":"ok","script":"print(1)"})j"));
  server_.Once("GET", "/job/fetch_job",
               Reply::Status(200, R"j({"id":"bad","script":"raise SystemExit(3)"})j"));
  server_.On("POST", "/job/logs", Reply::Status(200));

  const std::regex serving("INFO Serving metrics address=127\\.0\\.0\\.1:([0-9]+)");
  // Filled by the predicate and read after the run. When the run ended by interruption, it holds
  // the scrape that satisfied the predicate.
  std::string body;
  const testing::RunResult r =
      Start("127.0.0.1:0", [&](const std::string&, const std::string& err) {
        std::smatch m;
        // Both ends must be seen before the scrape counts. A running count of 0 proves nothing
        // alone, since it also holds before the first job starts.
        if (!Ended(server_, "ok") || !Ended(server_, "bad") || !std::regex_search(err, m, serving))
          return false;
        // Scraped again on each call that gets this far: a body taken before the count fell to 0
        // is replaced by the next one.
        body = Get("http://127.0.0.1:" + m[1].str() + "/metrics");
        // The execution's thread counts its end just after its last entry.
        return body.find("brindle_executions_running 0\n") != std::string::npos;
      });
  ASSERT_TRUE(r.interrupted) << r.err;
  EXPECT_EQ(r.err.find("WARN"), std::string::npos) << "loopback: no warning\n" << r.err;
  // The newline closes the number: without it "} 1" would also match a count of 10 or 17.
  for (const char* line : {
           "brindle_jobs_started_total{handler=\"python_venv\"} 2\n",
           "brindle_executions_ended_total{outcome=\"succeeded\"} 1\n",
           "brindle_executions_ended_total{outcome=\"failed\"} 1\n",
           "brindle_fetches_total{result=\"job\"} 2\n",
           "brindle_execution_duration_seconds_count 2\n",
       }) {
    EXPECT_NE(body.find(line), std::string::npos) << line << body;
  }
  // The number of log posts is left open. What must not appear is a delivered count still at 0
  // after the entries of both jobs have arrived.
  EXPECT_EQ(body.find("brindle_log_posts_total{result=\"delivered\"} 0\n"), std::string::npos)
      << body;
}

// A runner with few descriptors (ulimit -n 256) whose endpoint gets a thousand
// idle connections and two that send a byte now and then: a job handed out
// after them runs, sees the runner holding few descriptors, and a scrape is
// answered.
TEST_F(RunnerMetricsTest, ConnectionsToTheEndpointCannotStarveJobs) {
  // Set by the predicate and read by the server's handler, hence atomic.
  std::atomic<bool> flooded = false;
  std::atomic<bool> handed = false;
  // The order of the conditions matters: exchange runs only for a fetch after the flood, so
  // earlier fetches do not use up the job. It returns the old value, so just one fetch gets false
  // and with it the job, even if two arrive together.
  server_.OnOther([&](const testing::RecordedRequest& r) {
    if (r.method == "GET" && r.target == "/job/fetch_job" && flooded && !handed.exchange(true))
      return Reply::Status(
          200,
          R"j({"id":"busy","script":"import os\nprint(len(os.listdir('/proc/%d/fd' % os.getppid())))"})j");
    // Fetches before the flood and after the hand-out end here.
    return Reply::Status(404);
  });
  server_.On("POST", "/job/logs", Reply::Status(200));
  // The client ends of the 1002 connections are held by this process, which needs room for them.
  // The limit of 256 applies only to the runner's side, in the shell command below.
  testing::EnsureDescriptors(2048);

  const std::regex serving("INFO Serving metrics address=127\\.0\\.0\\.1:([0-9]+)");
  // Declared outside the predicate so that the connections stay open between its calls and until
  // the test ends.
  std::vector<testing::RawConnection> idle, slow;
  std::string body;
  // The shell lowers its own limit and then execs, so the runner takes over the same process with
  // the limit in force. The extra "sh" fills $0, which leaves the binary and start-runner for
  // "$@".
  const testing::RunResult r =
      Start("127.0.0.1:0",
            [&](const std::string&, const std::string& err) {
              std::smatch m;
              if (!std::regex_search(err, m, serving)) return false;
              const int port = std::stoi(m[1].str());
              // The flood is made once, on the first call that finds the record. The flag is set
              // after the last connection, so the job cannot be handed out before the endpoint has
              // them.
              if (!flooded) {
                for (int i = 0; i < 1000; ++i) idle.emplace_back(port);
                for (int i = 0; i < 2; ++i) slow.emplace_back(port);
                flooded = true;
              }
              // One more byte for each on every call: a growing run of G without a line end is
              // never a complete request, yet the connection is not idle.
              for (auto& c : slow) c.Send("G", std::chrono::milliseconds(100));
              if (!Ended(server_, "busy")) return false;
              body = Get("http://127.0.0.1:" + m[1].str() + "/metrics");
              // The execution's thread counts its end just after its last entry.
              return body.find("brindle_executions_running 0\n") != std::string::npos;
            },
            {"/bin/sh", "-c", "ulimit -n 256 && exec \"$@\"", "sh", testing::BrindleBinary()});
  ASSERT_TRUE(r.interrupted) << r.err;
  const std::vector<std::string> messages = testing::ReceivedLogMessages(server_, "busy");
  // The script's count is the message made only of digits; messages with other text, such as the
  // end marker, are passed over.
  const auto printed = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
    return !m.empty() && m.find_first_not_of("0123456789") == std::string::npos;
  });
  ASSERT_NE(printed, messages.end()) << r.err;
  // Well below the 256 the limit allows, so the flood must not have filled the runner's table
  // while the job ran.
  EXPECT_LT(std::stoi(*printed), 64) << "the runner's descriptors while the job ran";
  EXPECT_NE(body.find("brindle_executions_ended_total{outcome=\"succeeded\"} 1\n"),
            std::string::npos)
      << body;
}

// Installed from source as the README says, into a prefix of the test's own:
// the installed program finds the metrics module installed with it.
TEST_F(RunnerMetricsTest, AProgramInstalledFromSourceServesItsMetrics) {
  // The install below takes the directory of the binary as the build tree, which holds only for a
  // binary that was built there.
  if (std::getenv("BRINDLE_TEST_BINARY") != nullptr)
    GTEST_SKIP() << "the binary under test is not the build tree's";
  testing::TempDir prefix;
  testing::RunOptions install;
  install.program = testing::CMakeProgram();
  install.args = {
      "--install",   std::filesystem::path(testing::BrindleBinary()).parent_path().string(),
      "--prefix",    prefix.path(),
      "--component", "program"};
  const testing::RunResult installed = testing::RunProgram(install);
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  const std::regex serving("INFO Serving metrics address=127\\.0\\.0\\.1:([0-9]+)");
  std::string body;
  const testing::RunResult r = Start("127.0.0.1:0",
                                     [&](const std::string&, const std::string& err) {
                                       std::smatch m;
                                       // An ERROR ends the wait too, so a failed start is reported
                                       // by the check below with the runner's output instead of by
                                       // a timeout.
                                       if (err.find("ERROR") != std::string::npos) return true;
                                       if (!std::regex_search(err, m, serving)) return false;
                                       body = Get("http://127.0.0.1:" + m[1].str() + "/metrics");
                                       return true;
                                     },
                                     {prefix.Join("bin/brindle")});
  ASSERT_TRUE(r.interrupted) << r.err;
  EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
  // Only the name is looked for, as the number of fetches made before the scrape is not fixed.
  EXPECT_NE(body.find("brindle_fetches_total"), std::string::npos) << body;
}

// Neither address stops the runner: it logs the record and goes on to fetch jobs.
TEST_F(RunnerMetricsTest, ListeningBeyondLoopbackWarnsAndBadAddressesAreErrors) {
  struct Case {
    const char* listen;
    const char* record;
  } cases[] = {
      {"0.0.0.0:0",
       "WARN The metrics endpoint is reachable from other hosts and has no authentication "
       "address=0.0.0.0:0"},
      {"nonsense",
       "ERROR Failed to start the metrics endpoint error=\"invalid metrics_listen "
       "\\\"nonsense\\\": "
       "expected host:port\""},
  };
  for (const auto& c : cases) {
    // This test registers no replies, so the fetch fails. That record shows the loop was reached
    // after the endpoint's start, whether that start worked or not.
    const testing::RunResult r = Start(c.listen, [](const std::string&, const std::string& err) {
      return err.find("Runner is starting...") != std::string::npos &&
             err.find("Fetching job failed") != std::string::npos;
    });
    EXPECT_TRUE(r.interrupted) << c.listen << r.err;
    EXPECT_NE(r.err.find(c.record), std::string::npos) << c.listen << "\n" << r.err;
  }
}

}  // namespace
}  // namespace brindle

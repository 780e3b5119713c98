// start-runner with metrics_listen, through the real binary: the endpoint's
// record, and the counters after two jobs ran.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>

#include "net/http_client.h"
#include "net/job.h"
#include "support/fake_server.h"
#include "support/fast_python.h"
#include "support/received_logs.h"
#include "support/run_binary.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Reply;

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

bool Ended(const FakeServer& server, const std::string& id) {
  const auto messages = testing::ReceivedLogMessages(server, id);
  return !messages.empty() && messages.back().find(std::string(kEndMarker)) != std::string::npos;
}

class RunnerMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::WriteFastPython(bin_.path());
    std::filesystem::create_directories(home_.Join(".brindle"));
  }
  testing::RunResult Start(const std::string& listen,
                           decltype(testing::RunOptions::interrupt_when) until) {
    testing::WriteFile(home_.Join(".brindle/config.yaml"),
                       "server-url: " + server_.url() +
                           "\nfetch_frequency: 1\njobhandler: python_venv\ntoken: t\n"
                           "metrics_listen: \"" +
                           listen + "\"\n");
    testing::RunOptions o;
    o.args = {"start-runner"};
    o.cwd = work_.path();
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
  std::string body;
  const testing::RunResult r =
      Start("127.0.0.1:0", [&](const std::string&, const std::string& err) {
        std::smatch m;
        if (!Ended(server_, "ok") || !Ended(server_, "bad") || !std::regex_search(err, m, serving))
          return false;
        body = Get("http://127.0.0.1:" + m[1].str() + "/metrics");
        // The execution's thread counts its end just after its last entry.
        return body.find("brindle_executions_running 0\n") != std::string::npos;
      });
  ASSERT_TRUE(r.interrupted) << r.err;
  EXPECT_EQ(r.err.find("WARN"), std::string::npos) << "loopback: no warning\n" << r.err;
  for (const char* line : {
           "brindle_jobs_started_total{handler=\"python_venv\"} 2\n",
           "brindle_executions_ended_total{outcome=\"succeeded\"} 1\n",
           "brindle_executions_ended_total{outcome=\"failed\"} 1\n",
           "brindle_fetches_total{result=\"job\"} 2\n",
           "brindle_execution_duration_seconds_count 2\n",
       }) {
    EXPECT_NE(body.find(line), std::string::npos) << line << body;
  }
  EXPECT_EQ(body.find("brindle_log_posts_total{result=\"delivered\"} 0\n"), std::string::npos)
      << body;
}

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

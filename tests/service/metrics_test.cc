// The runner's metrics and health: the listen address rules, the health rule on
// a fake clock, and the exporter module serving both endpoints for real.
#include "service/metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "net/http_client.h"
#include "support/fake_clock.h"
#include "support/run_binary.h"

namespace brindle::service {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;

struct Answer {
  long status = 0;
  std::string body;
};

Answer Get(int port, const std::string& path) {
  http::HttpClient client;
  http::Request request;
  request.method = "GET";
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.timeout = 10s;
  request.read_body = true;
  http::Outcome outcome = client.Send(request);
  if (auto* failure = std::get_if<http::Failure>(&outcome)) return {0, failure->message};
  auto& response = std::get<http::Response>(outcome);
  return {response.status, response.body};
}

// The module is built beside the binary under test.
std::string ModulePath() {
  return (std::filesystem::path(testing::BrindleBinary()).parent_path() / "brindle-metrics.so")
      .string();
}

TEST(MetricsListenTest, AddressesParseOrSayWhy) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"127.0.0.1:9252", true, "127.0.0.1", 9252},
      {":9252", true, "", 9252},
      {"[::1]:0", true, "::1", 0},
      {"localhost:65535", true, "localhost", 65535},
      {"127.0.0.1", false, "", 0},
      {"::1:9252", false, "", 0},
      {"[::1]9252", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:-1", false, "", 0},
      {"host:", false, "", 0},
  };
  for (const auto& c : cases) {
    Result<ListenAddress> parsed = ParseListenAddress(c.text);
    ASSERT_EQ(parsed.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_NE(parsed.error().message().find("invalid metrics_listen"), std::string::npos);
      continue;
    }
    EXPECT_EQ(parsed.value().host, c.host) << c.text;
    EXPECT_EQ(parsed.value().port, c.port) << c.text;
  }
}

TEST(MetricsListenTest, OnlyLoopbackAddressesCountAsLocal) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "::1"})
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  for (const char* host : {"", "0.0.0.0", "10.0.0.1", "127.0.0", "127.0.0.256", "127.0.0.1.5",
                           "127.a.0.1", "::", "localhost.example.com"})
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

class MetricsTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  Metrics metrics_{clock_};
};

TEST_F(MetricsTest, HealthAllowsThreeIntervalsSinceTheLastFetchThatReachedTheServer) {
  metrics_.RunnerStarted(10s);
  clock_.Advance(30s);
  EXPECT_TRUE(metrics_.CheckHealth().healthy) << "three intervals after the start";
  clock_.Advance(1s);
  Metrics::Health health = metrics_.CheckHealth();
  EXPECT_FALSE(health.healthy);
  EXPECT_EQ(health.reason,
            "no fetch has reached the job server since the runner started 31s ago (allowed: 30s)");

  // Any answer of the server counts; no answer does not.
  metrics_.FetchDone(FetchResult::kError, "unexpected status code: 500");
  EXPECT_TRUE(metrics_.CheckHealth().healthy);
  clock_.Advance(20s);
  metrics_.FetchDone(FetchResult::kUnreachable, "connection refused");
  clock_.Advance(11s);
  health = metrics_.CheckHealth();
  EXPECT_FALSE(health.healthy);
  EXPECT_EQ(health.reason,
            "no fetch has reached the job server for 31s (allowed: 30s); "
            "last error: connection refused");
  metrics_.FetchDone(FetchResult::kNoJob, "");
  EXPECT_TRUE(metrics_.CheckHealth().healthy);
}

// start-runner takes a fetch_frequency up to about 292 years (what the clock
// can hold); three of the longest do not fit, and must not wrap around.
TEST_F(MetricsTest, HealthOfTheLongestFetchIntervalsDoesNotOverflow) {
  for (const long long interval : {3'074'457'345LL, 3'074'457'346LL, 9'223'372'036LL}) {
    metrics_.RunnerStarted(std::chrono::seconds(interval));
    clock_.Advance(24h);
    const Metrics::Health health = metrics_.CheckHealth();
    EXPECT_TRUE(health.healthy) << interval << ": " << health.reason;
  }
}

TEST_F(MetricsTest, StatusLineCountsRunningExecutions) {
  EXPECT_EQ(metrics_.StatusLine(), "running executions: 0; last successful fetch: none yet");
  {
    Metrics::Execution a(metrics_);
    Metrics::Execution b(metrics_);
    EXPECT_EQ(metrics_.StatusLine().substr(0, 22), "running executions: 2;");
    metrics_.FetchDone(FetchResult::kJob, "");
  }
  const std::string line = metrics_.StatusLine();
  EXPECT_EQ(line.substr(0, 46), "running executions: 0; last successful fetch: ") << line;
  EXPECT_EQ(line.size(), 46u + 20u) << "a UTC time, 2025-01-31T14:05:09Z: " << line;
  EXPECT_EQ(line.back(), 'Z');
}

// The exporter module, served on a free loopback port.
class ServedMetricsTest : public MetricsTest {
 protected:
  void SetUp() override {
    metrics_.RunnerStarted(5s);
    Error err = metrics_.Serve(ListenAddress{"127.0.0.1", 0}, ModulePath());
    ASSERT_FALSE(err) << err.message();
    ASSERT_GT(metrics_.port(), 0);
  }
};

TEST_F(ServedMetricsTest, MetricsCountWhatTheRunnerReported) {
  metrics_.FetchDone(FetchResult::kJob, "");
  metrics_.FetchDone(FetchResult::kNoJob, "");
  metrics_.FetchDone(FetchResult::kUnreachable, "refused");
  metrics_.JobStarted("python_venv");
  metrics_.JobStarted("python_venv");
  metrics_.JobRefused();
  {
    Metrics::Execution ok(metrics_);
    Metrics::Execution failed(metrics_);
    Metrics::Execution still_running(metrics_);
    ok.ExecutionClosed("job-1", Outcome::kSucceeded);
    failed.ExecutionClosed("job-2", Outcome::kFailed);
    clock_.Advance(7s);
    // While three run, the gauge says so.
    EXPECT_NE(Get(metrics_.port(), "/metrics").body.find("brindle_executions_running 3\n"),
              std::string::npos);
    still_running.ExecutionClosed("job-3", Outcome::kSucceeded);
  }
  metrics_.LogPostDone(LogPostResult::kDelivered, 3, 40);
  metrics_.LogPostDone(LogPostResult::kRejected, 2, 10);
  metrics_.LinesDropped(2);

  const Answer answer = Get(metrics_.port(), "/metrics");
  ASSERT_EQ(answer.status, 200) << answer.body;
  for (const char* line : {
           "brindle_jobs_started_total{handler=\"python_venv\"} 2\n",
           "brindle_jobs_started_total{handler=\"docker\"} 0\n",
           "brindle_executions_ended_total{outcome=\"succeeded\"} 2\n",
           "brindle_executions_ended_total{outcome=\"failed\"} 1\n",
           "brindle_executions_ended_total{outcome=\"refused\"} 1\n",
           "brindle_executions_ended_total{outcome=\"cancelled\"} 0\n",
           "brindle_executions_ended_total{outcome=\"timed_out\"} 0\n",
           "brindle_executions_running 0\n",
           "brindle_fetches_total{result=\"job\"} 1\n",
           "brindle_fetches_total{result=\"no_job\"} 1\n",
           "brindle_fetches_total{result=\"unreachable\"} 1\n",
           "brindle_log_posts_total{result=\"delivered\"} 1\n",
           "brindle_log_posts_total{result=\"rejected\"} 1\n",
           "brindle_log_lines_delivered_total 3\n",
           "brindle_log_bytes_delivered_total 40\n",
           "brindle_log_lines_dropped_total 2\n",
           // Three executions of 7 s on the fake clock; the refused job has no duration.
           "brindle_execution_duration_seconds_count 3\n",
           "brindle_execution_duration_seconds_sum 21\n",
           "brindle_execution_duration_seconds_bucket{le=\"5\"} 0\n",
           "brindle_execution_duration_seconds_bucket{le=\"15\"} 3\n",
       }) {
    EXPECT_NE(answer.body.find(line), std::string::npos) << line << answer.body;
  }
  EXPECT_EQ(answer.body.find("brindle_last_successful_fetch_timestamp_seconds 0\n"),
            std::string::npos)
      << "set by the first fetch";

  // Prometheus's own checker accepts the exposition.
  const std::string promtool = "/usr/bin/promtool";
  if (!std::filesystem::exists(promtool)) GTEST_SKIP() << "promtool (Debian's prometheus) absent";
  testing::RunOptions check;
  check.program = promtool;
  check.args = {"check", "metrics"};
  check.stdin_text = answer.body;
  const testing::RunResult checked = testing::RunProgram(check);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

TEST_F(ServedMetricsTest, HealthEndpointFollowsTheFetchesThatReachTheServer) {
  metrics_.FetchDone(FetchResult::kNoJob, "");
  EXPECT_EQ(Get(metrics_.port(), "/healthz").status, 200);

  // The job server goes away: fetches fail without an answer.
  clock_.Advance(15s);
  metrics_.FetchDone(FetchResult::kUnreachable, "Connection refused");
  EXPECT_EQ(Get(metrics_.port(), "/healthz").status, 200) << "three intervals are allowed";
  clock_.Advance(1s);
  metrics_.FetchDone(FetchResult::kUnreachable, "Connection refused");
  const Answer down = Get(metrics_.port(), "/healthz");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body,
            "no fetch has reached the job server for 16s (allowed: 15s); "
            "last error: Connection refused\n");

  // It returns.
  metrics_.FetchDone(FetchResult::kNoJob, "");
  EXPECT_EQ(Get(metrics_.port(), "/healthz").status, 200);
  EXPECT_EQ(Get(metrics_.port(), "/nothing").status, 404);
}

TEST(MetricsServeTest, PortInUseIsAnError) {
  FakeClock clock;
  Metrics first(clock);
  ASSERT_FALSE(first.Serve(ListenAddress{"127.0.0.1", 0}, ModulePath()));
  Metrics second(clock);
  const Error err = second.Serve(ListenAddress{"127.0.0.1", first.port()}, ModulePath());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("cannot listen on 127.0.0.1:" + std::to_string(first.port())),
            std::string::npos)
      << err.message();
  EXPECT_EQ(second.port(), 0);

  const Error missing = second.Serve(ListenAddress{"127.0.0.1", 0}, "/nonexistent/module.so");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.message().find("cannot load the metrics module"), std::string::npos);
}

}  // namespace
}  // namespace brindle::service

// The runner's metrics and health: the listen address rules, the health rule on
// a fake clock, and the exporter module serving both endpoints for real.
#include "service/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "net/http_client.h"
#include "runner/runtime.h"
#include "server/server_test_util.h"
#include "service/metrics_module.h"
#include "support/fake_clock.h"
#include "support/fake_server.h"
#include "support/raw_connection.h"
#include "support/run_binary.h"

namespace brindle::service {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::Reply;

// A status of 0 means that no HTTP answer came; body then holds the reason, so a failed check
// prints it.
struct Answer {
  long status = 0;
  std::string body;
};

// Each call uses a client of its own, so no state is carried from one request to the next.
Answer Get(int port, const std::string& path) {
  http::HttpClient client;
  http::Request request;
  request.method = "GET";
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  // An endpoint that never answers makes the check fail after ten seconds instead of hanging the
  // test.
  request.timeout = 10s;
  request.read_body = true;
  http::Outcome outcome = client.Send(request);
  if (auto* failure = std::get_if<http::Failure>(&outcome)) return {0, failure->message};
  auto& response = std::get<http::Response>(outcome);
  return {response.status, response.body};
}

// The module is built beside the binary under test.
std::string ModulePath() {
  // Serve takes the module as a path, so the tests name the one in the build folder instead of
  // relying on an installed copy.
  return (std::filesystem::path(testing::BrindleBinary()).parent_path() / "brindle-metrics.so")
      .string();
}

// An IPv6 host needs brackets, which are taken off the result: "[::1]:0" gives "::1" and 0, while
// "::1:9252" is refused. The host may be empty, the port may not, and ports run from 0 to 65535.
// For refused texts the host and port columns are unused.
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

// The whole 127 block counts, as does localhost in any letter case, but only as a complete match:
// three or five parts, a part over 255, or a longer name that begins with localhost are not local.
// Neither is an empty host.
TEST(MetricsListenTest, OnlyLoopbackAddressesCountAsLocal) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.0.9", "::1"})
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  for (const char* host : {"", "0.0.0.0", "10.0.0.1", "127.0.0", "127.0.0.256", "127.0.0.1.5",
                           "127.a.0.1", "::", "localhost.example.com"})
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

// metrics_ is given the clock, so clock_ has to be declared first. Time moves only through
// Advance, which lets the tests check limits to the second.
class MetricsTest : public ::testing::Test {
 protected:
  FakeClock clock_;
  Metrics metrics_{clock_};
};

// With a 10 s interval the allowance is 3 x 10 = 30 s and includes its end: 30 s is still healthy,
// 31 s is not. Before the first fetch that reaches the server, the time is counted from the start
// of the runner, and the reason is worded to say so.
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
  // A fetch without an answer leaves the count running, so 20 s and 11 s add up to the 31 s below.
  // Its message is kept and becomes the last error in the reason.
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
  // A signed 64-bit count of nanoseconds ends at about 9,223,372,036.85 s. Three times the first
  // value is 9,223,372,035 s and just fits; three times the second is 9,223,372,038 s and does
  // not. The last value is the longest whole number of seconds that fits by itself.
  for (const long long interval : {3'074'457'345LL, 3'074'457'346LL, 9'223'372'036LL}) {
    metrics_.RunnerStarted(std::chrono::seconds(interval));
    // An allowance that had wrapped round to a negative number would already be used up after a
    // day.
    clock_.Advance(24h);
    const Metrics::Health health = metrics_.CheckHealth();
    EXPECT_TRUE(health.healthy) << interval << ": " << health.reason;
  }
}

TEST_F(MetricsTest, StatusLineCountsRunningExecutions) {
  EXPECT_EQ(metrics_.StatusLine(), "running executions: 0; last successful fetch: none yet");
  {
    // An Execution counts as running from its construction to its destruction, so the end of this
    // block brings the number back to 0.
    Metrics::Execution a(metrics_);
    Metrics::Execution b(metrics_);
    EXPECT_EQ(metrics_.StatusLine().substr(0, 22), "running executions: 2;");
    metrics_.FetchDone(FetchResult::kJob, "");
  }
  const std::string line = metrics_.StatusLine();
  // The fixed text is 46 characters long and the time 20. The time itself is not known beforehand,
  // so only its length and its closing Z are checked.
  EXPECT_EQ(line.substr(0, 46), "running executions: 0; last successful fetch: ") << line;
  EXPECT_EQ(line.size(), 46u + 20u) << "a UTC time, 2025-01-31T14:05:09Z: " << line;
  EXPECT_EQ(line.back(), 'Z');
}

// The exporter module, served on a free loopback port.
class ServedMetricsTest : public MetricsTest {
 protected:
  void SetUp() override {
    metrics_.RunnerStarted(5s);
    // Port 0 lets the system choose a free port, and port() tells which one it was. The 5 s
    // interval set above makes the health allowance 15 s.
    Error err = metrics_.Serve(ListenAddress{"127.0.0.1", 0}, ModulePath());
    ASSERT_FALSE(err) << err.message();
    ASSERT_GT(metrics_.port(), 0);
  }
};

// Reports a known set of events, then compares the text of /metrics with the totals they should
// give.
TEST_F(ServedMetricsTest, MetricsCountWhatTheRunnerReported) {
  metrics_.FetchDone(FetchResult::kJob, "");
  metrics_.FetchDone(FetchResult::kNoJob, "");
  metrics_.FetchDone(FetchResult::kUnreachable, "refused");
  metrics_.JobStarted("python_venv");
  metrics_.JobStarted("python_venv");
  // A refused job counts as ended with the outcome "refused", but it adds nothing to the jobs
  // started or to the durations.
  metrics_.JobRefused();
  {
    Metrics::Execution ok(metrics_);
    Metrics::Execution failed(metrics_);
    Metrics::Execution still_running(metrics_);
    // ExecutionClosed settles the outcome only. The gauge still reads 3 after two of them are
    // closed, and all three last the full 7 s, because the gauge and the duration follow the
    // object's lifetime.
    ok.ExecutionClosed("job-1", Outcome::kSucceeded);
    failed.ExecutionClosed("job-2", Outcome::kFailed);
    clock_.Advance(7s);
    // While three run, the gauge says so.
    EXPECT_NE(Get(metrics_.port(), "/metrics").body.find("brindle_executions_running 3\n"),
              std::string::npos);
    still_running.ExecutionClosed("job-3", Outcome::kSucceeded);
  }
  // The arguments after the result are lines and bytes. Just the delivered post adds to the
  // delivered totals, so they stay at 3 lines and 40 bytes despite the rejected post.
  metrics_.LogPostDone(LogPostResult::kDelivered, 3, 40);
  metrics_.LogPostDone(LogPostResult::kRejected, 2, 10);
  metrics_.LinesDropped(2);
  metrics_.LinesUnconfirmed(5);
  metrics_.LogLimitReached();
  metrics_.LogLimitReached();
  // Amounts are added up, 1000 + 24 = 1024, whereas LogLimitReached counts calls.
  metrics_.LogBytesOmitted(1000);
  metrics_.LogBytesOmitted(24);
  metrics_.ValuesMasked(3);

  const Answer answer = Get(metrics_.port(), "/metrics");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Each expected line ends with its line break, so a value of 1 cannot match 10. Handlers and
  // outcomes that have not occurred are still listed, with 0. Histogram buckets are cumulative: 7
  // s is above 5, so that bucket is empty, and the bucket up to 15 holds all three.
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
           "brindle_log_lines_unconfirmed_total 5\n",
           "brindle_executions_log_limit_reached_total 2\n",
           "brindle_log_bytes_omitted_total 1024\n",
           "brindle_log_values_masked_total 3\n",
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
  // Skipping returns from the test at once, so the one check that needs an outside program comes
  // last.
  if (!std::filesystem::exists(promtool)) GTEST_SKIP() << "promtool (Debian's prometheus) absent";
  testing::RunOptions check;
  check.program = promtool;
  check.args = {"check", "metrics"};
  // promtool reads the metrics text from its standard input.
  check.stdin_text = answer.body;
  const testing::RunResult checked = testing::RunProgram(check);
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
}

// The interval is 5 s, so 15 s without an answer still gives 200 and 16 s gives 503. The failed
// fetch at 15 s does not restart the count. The body is the reason from the health check followed
// by a line break.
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
  // Paths other than the two endpoints are not found.
  EXPECT_EQ(Get(metrics_.port(), "/nothing").status, 404);
}

// What became of a post decides where its lines count: taken; sent without a
// confirmation (the server may have them, so they are never sent again); or
// kept because the server did not take them, and given up past the limits.
TEST(LogLineMetricsTest, LinesTheServerMayHaveTakenAreNotCountedAsDropped) {
  testing::ConsoleCapture console;
  FakeClock clock;
  testing::FakeServer server;
  testing::TestConfig config;
  config.set("server-url", server.url());
  config.set("token", "t");
  RuntimeOptions options;
  // The runtime gets a pointer, so the clock is declared before it and outlives it.
  options.clock = &clock;
  Runtime runtime(config, std::move(options));
  ASSERT_FALSE(runtime.metrics().Serve(ListenAddress{"127.0.0.1", 0}, ModulePath()));
  LogBufferManager& logs = runtime.logBufferManager();
  // Adds the lines under one id and flushes them, so that each call below meets the next scripted
  // reply.
  const auto post = [&](const std::string& id, int lines) {
    for (int i = 0; i < lines; ++i) logs.addLog(id, "line", false);
    logs.flushLogs(id);
  };

  // This is the standing reply. The three single ones below are used up first, in order: 200, 500,
  // then a closed connection. Whatever is posted after them gets 503.
  server.On("POST", "/job/logs", Reply::Status(503));  // not taken: kept
  server.Once("POST", "/job/logs", Reply::Status(200));
  server.Once("POST", "/job/logs", Reply::Status(500));
  server.Once("POST", "/job/logs", Reply::Drop());  // read, then no answer
  post("taken", 1);
  // A 500 does not tell whether the server kept the lines, so these 2 and the 3 of the unanswered
  // post make up the 5 unconfirmed ones.
  post("answered 500", 2);
  post("closed unanswered", 3);
  post("refused", 4);
  // After a 503 the lines stay in the buffer, and they count as dropped only once they are given
  // up.
  EXPECT_TRUE(logs.HasUndelivered("refused"));
  clock.Advance(5min);
  logs.flushLogs("refused");  // still refused, and now past the age limit
  EXPECT_FALSE(logs.HasUndelivered("refused"));

  const Answer answer = Get(runtime.metrics().port(), "/metrics");
  // The three totals, 1 + 5 + 4, cover all ten lines that were added, so no line is counted twice
  // or lost from the figures.
  for (const char* line : {
           "brindle_log_lines_delivered_total 1\n",
           "brindle_log_lines_unconfirmed_total 5\n",
           "brindle_log_lines_dropped_total 4\n",
       }) {
    EXPECT_NE(answer.body.find(line), std::string::npos) << line << answer.body;
  }
}

// Anyone who reaches the endpoint: connections that send nothing or a byte now
// and then, headers or a body without end. The endpoint holds a few
// connections at once, reads no more than a request's line and headers, and
// still answers a scrape.
class HostileClientsTest : public MetricsTest {
 protected:
  // Called by each test and not from SetUp, because the limits differ from test to test and have
  // to be known when serving starts.
  void Serve(const ExporterLimits& limits) {
    metrics_.RunnerStarted(5s);
    ASSERT_FALSE(metrics_.Serve(ListenAddress{"127.0.0.1", 0}, ModulePath(), limits));
  }
};

TEST_F(HostileClientsTest, ScrapesAreAnsweredWhileIdleAndSlowConnectionsHoldOn) {
  ExporterLimits limits;
  // Ten minutes, so the scrapes below cannot succeed merely because old connections ran out of
  // time.
  limits.request_timeout_ms = 600'000;  // nothing here ends by time
  Serve(limits);
  // The test holds a thousand client sockets open at once, and the endpoint's side of the
  // connections lives in this process too.
  testing::EnsureDescriptors(2048);
  // One after another, so that the kernel's queue of connections not yet
  // accepted never overflows: dropped ones would come back later all at once.
  std::vector<testing::RawConnection> idle;
  for (int i = 0; i < 1000; ++i) {
    idle.emplace_back(metrics_.port());
    ASSERT_TRUE(idle.back().WaitConnected()) << i;
  }
  // Two connections sending their request a byte at a time.
  std::vector<testing::RawConnection> slow;
  for (int i = 0; i < 2; ++i) slow.emplace_back(metrics_.port());
  // Written by the test while the other thread reads it, hence atomic.
  std::atomic<bool> done = false;
  std::thread dripping([&] {
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    // The index wraps round, so the text starts again after its last byte. Neither the text nor
    // its seam contains an empty line, so the headers never end.
    for (std::size_t i = 0; !done; i = (i + 1) % request.size()) {
      for (auto& c : slow) c.Send(request.substr(i, 1), 1s);
      std::this_thread::sleep_for(20ms);
    }
  });

  for (const char* path : {"/metrics", "/healthz"}) {
    const Answer answer = Get(metrics_.port(), path);
    // EXPECT and not ASSERT: returning here would destroy a thread that was not joined, which ends
    // the whole process.
    EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
  }
  // The thread loops until it sees this flag, so it must be set before join. The join in turn must
  // come before slow goes away, since the thread uses it by reference.
  done = true;
  dripping.join();
  // However many clients connect, the endpoint accepts no more than its limit at a time.
  EXPECT_LE(testing::AcceptedConnections(metrics_.port()), std::size_t(limits.max_connections));
}

TEST_F(HostileClientsTest, ARequestThatTakesTooLongIsCutOff) {
  ExporterLimits limits;
  // A byte goes out about every 20 ms, so the connection is never idle for 300 ms. It can be cut
  // off only if the limit covers the request as a whole and not the gap between two bytes.
  limits.request_timeout_ms = 300;
  Serve(limits);
  testing::RawConnection slow(metrics_.port());
  const std::string request = "GET /metrics HTTP/1.1\r\nX-Pad: ";
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; !slow.ClosedByServer(); i = (i + 1) % request.size()) {
    // Ends the loop with a failure if the endpoint never closes the connection.
    ASSERT_LT(std::chrono::steady_clock::now() - start, 20s) << "never cut off";
    slow.Send(request.substr(i, 1), 1s);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Get(metrics_.port(), "/metrics").status, 200);
}

// Up to 300 MB after a request's start: the endpoint reads its first few KiB
// only, answers or closes, and the sender runs into the closed connection.
TEST_F(HostileClientsTest, EndlessHeadersAndBodiesAreNotRead) {
  Serve(ExporterLimits{});
  struct Case {
    const char* what;
    std::string start;
  } cases[] = {
      {"headers", "GET /metrics HTTP/1.1\r\nX-Fill: "},
      {"body", "POST /metrics HTTP/1.1\r\nContent-Length: 300000000\r\n\r\n"},
      {"body of a GET", "GET /metrics HTTP/1.1\r\nContent-Length: 300000000\r\n\r\n"},
  };
  // Sent over and over, until a Send fails or about 300 MB have gone out.
  const std::string chunk(std::size_t{1} << 20, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::RawConnection client(metrics_.port());
    ASSERT_TRUE(client.Send(c.start));
    std::size_t sent = c.start.size();
    while (sent < 300'000'000 && client.Send(chunk)) sent += chunk.size();
    // Send can fail because the connection was closed or because it timed out; only the first is
    // the wanted end.
    EXPECT_FALSE(client.timed_out()) << "the endpoint neither read on nor closed";
    // Sent bytes include those that wait in the kernel's buffers on both sides, so the bound is a
    // generous 64 MiB and not the few KiB the endpoint reads.
    EXPECT_LT(sent, std::size_t{64} << 20) << "the endpoint read on";
    EXPECT_EQ(Get(metrics_.port(), "/metrics").status, 200);
  }
}

// The places are the program's own folder, then lib/brindle next to that folder, then lib/brindle
// under the install prefix. For /usr/local/bin/brindle the last two are the same path, which is
// listed once. The lists are compared whole, so their order counts too.
TEST(MetricsModuleTest, LookedForBesideTheProgramThenWhereItWasInstalled) {
  const std::string so = "brindle-metrics.so";
  struct Case {
    const char* executable;
    std::vector<std::string> expected;
  } cases[] = {
      {"/src/build/brindle",
       {"/src/build/" + so, "/src/lib/brindle/" + so, "/usr/local/lib/brindle/" + so}},
      {"/opt/b/bin/brindle",
       {"/opt/b/bin/" + so, "/opt/b/lib/brindle/" + so, "/usr/local/lib/brindle/" + so}},
      {"/usr/local/bin/brindle", {"/usr/local/bin/" + so, "/usr/local/lib/brindle/" + so}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MetricsModuleCandidates(c.executable, "/usr/local"), c.expected) << c.executable;
}

TEST(MetricsServeTest, PortInUseIsAnError) {
  FakeClock clock;
  Metrics first(clock);
  ASSERT_FALSE(first.Serve(ListenAddress{"127.0.0.1", 0}, ModulePath()));
  // A second exporter in the same process, aimed at the port the first one already holds.
  Metrics second(clock);
  const Error err = second.Serve(ListenAddress{"127.0.0.1", first.port()}, ModulePath());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("cannot listen on 127.0.0.1:" + std::to_string(first.port())),
            std::string::npos)
      << err.message();
  // After a failed Serve the port reads 0, and the object can be asked to serve again, as the next
  // call does.
  EXPECT_EQ(second.port(), 0);

  // The missing module is reported in words of its own, so it can be told from a port that is
  // taken.
  const Error missing = second.Serve(ListenAddress{"127.0.0.1", 0}, "/nonexistent/module.so");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing.message().find("cannot load the metrics module"), std::string::npos);
}

}  // namespace
}  // namespace brindle::service

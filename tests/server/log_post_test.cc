// The log pipeline's real sender against a fake job server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runner/log_pipeline.h"
#include "runner/server_api.h"
#include "server_test_util.h"
#include "support/fake_server.h"

namespace brindle {
namespace {

using testing::ConsoleCapture;
using testing::FakeServer;
using testing::Reply;
using testing::TestConfig;

class LogPostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.On("POST", "/job/logs", Reply::Status(200));
    config_.set("server-url", server_.url());
    config_.set("token", "log-token");
  }
  std::vector<std::string> Bodies() {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.body);
    return out;
  }

  TestConfig config_;
  FakeServer server_;
  ConsoleCapture console_;
  http::HttpClient http_;
  JobServerClient client_{http_, config_};
  // With the program's sender.
  LogBufferManager manager_{[this](const std::string& id, const std::vector<LogEntry>& logs) {
    client_.sendBatchLogsToServer(id, logs);
  }};
};

TEST_F(LogPostTest, BatchIsPostedExactly) {
  manager_.addLog("exec-42", std::string("nul\0", 4) + " esc\x1b < & \xe2\x80\xa8 bad\xff", false);
  manager_.addLog("exec-42", "Script execution completed successfully", true);
  manager_.flushLogs("exec-42");

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/job/logs");
  EXPECT_EQ(r.Header("Authorization"), "Bearer log-token");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(
      r.body,
      R"({"executionID":"exec-42","logs":[)"
      R"({"executionID":"exec-42","message":"nul\u0000 esc\u001b \u003c \u0026 \u2028 bad\ufffd"},)"
      R"({"executionID":"exec-42","message":"Script execution completed successfully\u0000EOF\u0000"}]})");
  EXPECT_EQ(console_.out(), "");
  EXPECT_EQ(console_.err(), "");
}

TEST_F(LogPostTest, RejectedBatchIsReportedAndDropped) {
  for (int status : {500, 201}) {
    server_.Once("POST", "/job/logs", Reply::Status(status, "busy"));
    manager_.addLog("e", "lost", false);
    manager_.flushLogs("e");
  }
  manager_.addLog("e", "kept", false);
  manager_.flushLogs("e");
  EXPECT_EQ(console_.out(),
            "Server returned non-OK status: 500\nServer returned non-OK status: 201\n");
  const auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[2], R"({"executionID":"e","logs":[{"executionID":"e","message":"kept"}]})");
}

TEST_F(LogPostTest, UnreachableServerFailsEachFlushOnceAndLaterLinesGoToTheNewURL) {
  FakeServer down;
  config_.set("server-url", down.url());
  down.Stop();
  for (const char* line : {"one", "two"}) {
    manager_.addLog("e", line, false);
    manager_.addLog("e", line, false);
    manager_.flushLogs("e");
  }
  const std::string out = console_.out();
  const std::string prefix = "Failed to send logs to server: ";
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
  EXPECT_EQ(out.find("\n" + prefix), out.find('\n')) << out;

  // server-url is read at every post.
  config_.set("server-url", server_.url());
  manager_.addLog("e", "three", false);
  manager_.flushLogs("e");
  EXPECT_EQ(Bodies(), std::vector<std::string>{
                          R"({"executionID":"e","logs":[{"executionID":"e","message":"three"}]})"});
}

TEST_F(LogPostTest, BadServerURLReportsTheFailingStep) {
  struct Case {
    std::string url;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{{"", "Failed to send logs to server: "},
                                         {"http://[::1", "Failed to create request: "}}) {
    const std::size_t before = console_.out().size();
    config_.set("server-url", c.url);
    manager_.addLog("e", "x", false);
    manager_.flushLogs("e");
    const std::string out = console_.out().substr(before);
    EXPECT_EQ(out.rfind(c.prefix, 0), 0u) << c.url << ": " << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(LogPostTest, TokenNeverReachesTheConsole) {
  const std::string secret = "SECRET-LOG-5b1e-TOKEN";
  config_.set("token", secret);
  FakeServer down;
  const std::string down_url = down.url();
  down.Stop();
  server_.Once("POST", "/job/logs", Reply::Status(401));
  for (const std::string& url :
       {server_.url(), server_.url(), down_url, std::string("http://[::1")}) {
    config_.set("server-url", url);
    manager_.addLog("e", "line", false);
    manager_.flushLogs("e");
  }
  EXPECT_EQ(console_.out().find(secret), std::string::npos) << console_.out();
  EXPECT_EQ(console_.err().find(secret), std::string::npos) << console_.err();
  ASSERT_EQ(server_.RequestCount(), 2u);
  for (const auto& r : server_.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + secret);
  }
}

}  // namespace
}  // namespace brindle

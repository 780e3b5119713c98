// The log pipeline's real sender against a fake job server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/execution_frame.h"
#include "runner/execution_set.h"
#include "server/log_pipeline.h"
#include "server/server_api.h"
#include "server_test_util.h"
#include "support/fake_clock.h"
#include "support/fake_server.h"

namespace brindle {
namespace {

using testing::ConsoleCapture;
using testing::FakeServer;
using testing::Reply;
using testing::TestConfig;
using namespace std::chrono_literals;

// Runs lines along the real path: addLog buffers them, flushLogs hands a JSON body to the sender,
// and the client posts it to the fake server with the URL and token from config_. Except in the
// outage test, the tests call flushLogs themselves, so each post is over when the call returns.
class LogPostTest : public ::testing::Test {
 protected:
  // By default a post is answered with 200. A test changes that for one request with Once, or from
  // then on with On.
  void SetUp() override {
    server_.On("POST", "/job/logs", Reply::Status(200));
    config_.set("server-url", server_.url());
    config_.set("token", "log-token");
  }
  // The bodies in order of arrival, including those the server answered with an error.
  std::vector<std::string> Bodies() {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.body);
    return out;
  }

  // The order of these members matters: client_ is built from http_ and config_, and the manager's
  // sender uses client_. Being declared last, manager_ is destroyed first, while all it uses still
  // exists.
  TestConfig config_;
  FakeServer server_;
  ConsoleCapture console_;
  http::HttpClient http_;
  JobServerClient client_{http_, config_};
  // With the program's sender.
  LogBufferManager manager_{[this](const std::string& id, std::string& body, std::size_t) {
    // Only the post result goes back to the manager, which decides by it whether the batch is kept
    // for a later flush or is finished with.
    return client_.sendBatchLogsToServer(id, body).post;
  }};
};

TEST_F(LogPostTest, BatchIsPostedExactly) {
  // The explicit length 4 keeps the NUL, which a plain literal would end at. The space before
  // "bad" ends the hex escape; without it b, a and d would be read as further hex digits.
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
  // The body goes out in one piece with its exact length, not in chunks.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(
      r.body,
      R"({"executionID":"exec-42","logs":[)"
      R"({"executionID":"exec-42","message":"nul\u0000 esc\u001b \u003c \u0026 \u2028 bad\ufffd"},)"
      R"({"executionID":"exec-42","message":"Script execution completed successfully\u0000EOF\u0000"}]})");
  // A batch that was taken leaves no trace on the console.
  EXPECT_EQ(console_.out(), "");
  EXPECT_EQ(console_.err(), "");
}

TEST_F(LogPostTest, RejectedBatchIsReportedAndDropped) {
  // 201 stands beside 500 to show that only 200 counts as success; another 2xx is reported and its
  // batch dropped as well.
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
  // Two rejected posts and one good one. The last body holds only "kept", so neither lost line was
  // sent again.
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[2], R"({"executionID":"e","logs":[{"executionID":"e","message":"kept"}]})");
}

// Nothing reached the server, so the lines are kept and sent, in order, once it
// answers; each flush tries once and reports its failure once.
TEST_F(LogPostTest, UnreachableServerKeepsTheLinesAndLaterFlushesDeliverThemInOrder) {
  // Starting a server and stopping it yields a well-formed URL whose port no longer answers.
  FakeServer down;
  config_.set("server-url", down.url());
  down.Stop();
  // The first flush fails with [one, one]. The second tries that batch again and, when it fails,
  // leaves [two, two] untried, which is why two flushes give two reports and not three.
  for (const char* line : {"one", "two"}) {
    manager_.addLog("e", line, false);
    manager_.addLog("e", line, false);
    manager_.flushLogs("e");
  }
  const std::string out = console_.out();
  const std::string prefix = "Failed to send logs to server: ";
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  // rfind with position 0 can only match at the start, so this is a "starts with" test. The next
  // check does the same for the second line: the first newline must be directly followed by the
  // prefix.
  EXPECT_EQ(out.rfind(prefix, 0), 0u) << out;
  EXPECT_EQ(out.find("\n" + prefix), out.find('\n')) << out;
  EXPECT_TRUE(manager_.HasUndelivered("e"));

  // server-url is read at every post.
  config_.set("server-url", server_.url());
  manager_.addLog("e", "three", false);
  manager_.flushLogs("e");
  // Kept batches go out as separate posts with their own lines, not merged with newer ones, and
  // equal lines are not folded into one.
  EXPECT_EQ(
      Bodies(),
      (std::vector<std::string>{
          R"({"executionID":"e","logs":[{"executionID":"e","message":"one"},{"executionID":"e","message":"one"}]})",
          R"({"executionID":"e","logs":[{"executionID":"e","message":"two"},{"executionID":"e","message":"two"}]})",
          R"({"executionID":"e","logs":[{"executionID":"e","message":"three"}]})"}));
  EXPECT_FALSE(manager_.HasUndelivered("e"));
}

// 429 and 503 say the server did not take the batch: it is sent again, ahead of
// newer lines. Any other answer may mean it was taken: never sent twice.
TEST_F(LogPostTest, RefusalsAreSentAgainOtherAnswersAreNot) {
  struct Case {
    int status;
    bool resent;
  };
  for (const Case& c : {Case{429, true}, Case{503, true}, Case{500, false}, Case{404, false}}) {
    SCOPED_TRACE(c.status);
    server_.ClearRequests();
    // Each status has an execution ID of its own, so a batch kept in one case cannot show up in
    // the next.
    const std::string id = "e" + std::to_string(c.status);
    server_.Once("POST", "/job/logs", Reply::Status(c.status));
    manager_.addLog(id, "first", false);
    manager_.flushLogs(id);
    manager_.addLog(id, "second", false);
    manager_.flushLogs(id);

    std::vector<std::string> delivered;
    const auto requests = server_.Requests();
    // With 503 the posts are first, first again, second: three. With 500 the first is not
    // repeated, which leaves two.
    ASSERT_EQ(requests.size(), c.resent ? 3u : 2u) << console_.out();
    for (std::size_t i = 1; i < requests.size(); ++i) {  // the first was refused
      const nlohmann::json doc = nlohmann::json::parse(requests[i].body);
      for (const auto& e : doc.at("logs")) delivered.push_back(e.at("message").get<std::string>());
    }
    const std::vector<std::string> expected =
        c.resent ? std::vector<std::string>{"first", "second"} : std::vector<std::string>{"second"};
    EXPECT_EQ(delivered, expected);
  }
}

// A job logging a numbered line every 100 ms while the server goes away for 3 s
// (stopped, then started again on the same port) or answers 503 meanwhile:
// every line arrives once, in order, then the end marker. A 500 still loses the
// batches it answered.
TEST_F(LogPostTest, LinesSurviveAServerOutageThroughTheFrame) {
  enum class Outage { kStopped, k503, k500 };
  for (Outage outage : {Outage::kStopped, Outage::k503, Outage::k500}) {
    SCOPED_TRACE(static_cast<int>(outage));
    // An optional, so that the server can be destroyed in the middle of the job and built again on
    // the same port.
    std::optional<FakeServer> server;
    server.emplace();
    server->On("POST", "/job/logs", Reply::Status(200));
    const int port = server->port();
    config_.set("server-url", server->url());
    std::vector<std::string> bodies;  // of the posts the server took
    // Appends the bodies of requests from up to, but not including, to. The end is clamped to the
    // number received, so SIZE_MAX means all the rest.
    auto collect = [&](std::size_t from, std::size_t to) {
      const auto requests = server->Requests();
      for (std::size_t i = from; i < std::min(to, requests.size()); ++i)
        bodies.push_back(requests[i].body);
    };

    testing::FakeClock clock;
    ExecutionManager registry;
    std::size_t refused_from = 0;
    {
      ExecutionSet tasks;
      const FrameDeps deps{.registry = registry,
                           .tasks = tasks,
                           .clock = clock,
                           .tick_period = 1s,
                           .logs = manager_};
      job::ExecutionCancel cancel;
      // A failed ASSERT in this body leaves only the lambda; the checks after the frame still run.
      RunInExecutionFrame("job", cancel, deps, [&](job::ExecutionLog& log) {
        for (int i = 0; i < 60; ++i) {
          ASSERT_TRUE(clock.WaitForWaiters(1));  // the flusher waits for its tick
          if (i == 15) {
            switch (outage) {
              case Outage::kStopped:
                // The recorded requests go away with the server object, so they are copied out
                // before the reset.
                collect(0, SIZE_MAX);
                server.reset();
                break;
              case Outage::k503:
              case Outage::k500:
                // The index of the first post that will be refused. The flusher is waiting for its
                // tick at this point, so no post is under way while the count is taken and the
                // reply changed.
                refused_from = server->RequestCount();
                server->On("POST", "/job/logs", Reply::Status(outage == Outage::k503 ? 503 : 500));
                break;
            }
          } else if (i == 45) {
            if (outage == Outage::kStopped) {
              // The same port keeps the configured URL valid. The new server starts with an empty
              // list of requests.
              server.emplace(port);
              server->On("POST", "/job/logs", Reply::Status(200));
            } else {
              // Takes the posts from before the outage, then moves the index past the refused
              // ones, so their bodies never count as delivered.
              collect(0, refused_from);
              refused_from = server->RequestCount();  // the refused ones end here
              server->On("POST", "/job/logs", Reply::Status(200));
            }
          }
          log.Add("line " + std::to_string(i));
          clock.Advance(100ms);
        }
        ASSERT_TRUE(clock.WaitForWaiters(1));
        log.Close(job::Outcome::kSucceeded, "done");
      });
    }  // joins the flusher: the lines are delivered by now
    // The rebuilt server has recorded only posts from after the outage, so all of them count. The
    // server that stayed up still holds the earlier ones, hence the start index.
    if (outage == Outage::kStopped) {
      collect(0, SIZE_MAX);
    } else {
      collect(refused_from, SIZE_MAX);
    }

    std::vector<std::string> messages;
    for (const std::string& body : bodies) {
      const nlohmann::json doc = nlohmann::json::parse(body);
      for (const auto& e : doc.at("logs")) messages.push_back(e.at("message").get<std::string>());
    }
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "done" + std::string(kEndMarker));
    // With the closing message removed, only the numbered lines are left to compare.
    messages.pop_back();
    std::vector<std::string> all;
    for (int i = 0; i < 60; ++i) all.push_back("line " + std::to_string(i));
    if (outage == Outage::k500) {
      // Lost, but nothing twice and nothing out of order.
      EXPECT_LT(messages.size(), all.size());
      EXPECT_TRUE(std::includes(all.begin(), all.end(), messages.begin(), messages.end(),
                                [](const std::string& a, const std::string& b) {
                                  return std::stoi(a.substr(5)) < std::stoi(b.substr(5));
                                }));
    } else {
      EXPECT_EQ(messages, all);
    }
    // The three outages share this manager and the ID "job", so anything left over would leak into
    // the next round.
    EXPECT_FALSE(manager_.HasUndelivered("job"));
  }
}

// The server takes every second post on a connection and closes it without
// answering. The runner cannot tell whether it took them, so neither it nor its
// HTTP library sends one again: each line reaches the server once.
TEST_F(LogPostTest, NoPostArrivesTwiceWhenAReusedConnectionClosesUnanswered) {
  // Before the server: its threads use them until it is gone.
  std::mutex mu;
  std::map<int, int> seen;  // posts by connection
  FakeServer server;
  server.OnOther([&](const testing::RecordedRequest& r) {
    std::lock_guard lock(mu);
    return ++seen[r.connection] == 2 ? Reply::Drop() : Reply::Status(200);
  });
  config_.set("server-url", server.url());
  for (int i = 0; i < 6; ++i) {
    // One flush per line gives each line a post of its own, so a repeated post would show as a
    // repeated message.
    manager_.addLog("e", "line " + std::to_string(i), i == 5);
    manager_.flushLogs("e");
  }
  std::vector<std::string> messages;
  for (const auto& r : server.Requests()) {
    const nlohmann::json doc = nlohmann::json::parse(r.body);
    for (const auto& e : doc.at("logs")) messages.push_back(e.at("message").get<std::string>());
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4",
                                                "line 5" + std::string(kEndMarker)}));
  EXPECT_FALSE(manager_.HasUndelivered("e")) << "a post that may have been taken is not kept";
}

// An empty URL still gets as far as sending, while the unclosed bracket of an IPv6 address already
// fails when the request is built. The prefix of the report tells the two steps apart.
TEST_F(LogPostTest, BadServerURLReportsTheFailingStep) {
  struct Case {
    std::string url;
    std::string prefix;
  };
  for (const Case& c : std::vector<Case>{{"", "Failed to send logs to server: "},
                                         {"http://[::1", "Failed to create request: "}}) {
    // The captured output grows over the cases, so only the part added by this flush is looked at.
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

// The four flushes cover a rejected post, a post that is taken, a server that cannot be reached
// and a URL that cannot be parsed, so each kind of report is searched for the token.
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
  // Only the first two URLs lead to this server; the other two attempts fail before a request
  // reaches it.
  ASSERT_EQ(server_.RequestCount(), 2u);
  for (const auto& r : server_.Requests()) {
    // Shows that the token really was in use. Without this, its absence from the console would
    // prove nothing.
    EXPECT_EQ(r.Header("Authorization"), "Bearer " + secret);
  }
}

}  // namespace
}  // namespace brindle

#include "net/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/env.h"
#include "support/fake_server.h"

namespace brindle::http {
namespace {

using testing::FakeServer;
using testing::RecordedRequest;
using testing::Reply;

constexpr const char* kToken = "Bearer s3cr3t-t0ken";

Response Ok(const Outcome& outcome) {
  if (const auto* f = std::get_if<Failure>(&outcome)) {
    ADD_FAILURE() << "unexpected failure: " << f->message;
    return {};
  }
  return std::get<Response>(outcome);
}

Failure Failed(const Outcome& outcome) {
  if (const auto* r = std::get_if<Response>(&outcome)) {
    ADD_FAILURE() << "unexpected response, status " << r->status;
    return {FailStage::kBuild, ""};
  }
  return std::get<Failure>(outcome);
}

// A fresh client per exchange, so each reads the proxy variables the test set.
Outcome Send(const Request& request) { return HttpClient().Send(request); }

Request Make(std::string method, std::string url, std::optional<std::string> body = std::nullopt) {
  Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  req.timeout = std::chrono::seconds(20);
  return req;
}

// Clears the proxy variables for one test, then sets `values`; the old state comes back.
class ScopedProxyEnv {
 public:
  explicit ScopedProxyEnv(const std::map<std::string, std::string>& values) {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy"}) {
      changes_.Set(name, std::nullopt);
    }
    for (const auto& [k, v] : values) changes_.Set(k, v);
  }

 private:
  testing::ScopedEnvChanges changes_;
};

TEST(HttpClientTest, GetWithBodyReachesServerExactly) {
  ScopedProxyEnv env({});
  FakeServer server;
  server.On("GET", "//job/fetch_job", Reply::Status(200, "{}"));
  Request req = Make("GET", server.url() + "//job/fetch_job", R"({"id":"r1"})");
  req.headers = {{"Authorization", kToken}};
  req.read_body = true;
  Response res = Ok(Send(req));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{}");

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const RecordedRequest& r = seen[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "//job/fetch_job");
  EXPECT_EQ(r.body, R"({"id":"r1"})");
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.Header("Content-Length"), "11");
  EXPECT_EQ(r.Header("Authorization"), kToken);
  // Nothing that was not asked for: no form content type, no Expect, no Accept.
  EXPECT_EQ(r.HeaderCount("Content-Type"), 0u);
  EXPECT_EQ(r.HeaderCount("Expect"), 0u);
  EXPECT_EQ(r.HeaderCount("Accept"), 0u);
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(r.Header("User-Agent"), "brindle/0.1");
  std::vector<std::string> names;
  for (const auto& h : r.headers) names.push_back(h.first);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent", "Accept-Encoding",
                                             "Authorization", "Content-Length"}));
}

TEST(HttpClientTest, LargePostIsSentWholeWithLengthAndNoExpect) {
  ScopedProxyEnv env({});
  FakeServer server;
  server.On("POST", "/job/logs", Reply::Status(200, "ignored"));
  std::string body(3 * 1024 * 1024, 'x');  // above libcurl's 1 MiB Expect threshold
  Request req = Make("POST", server.url() + "/job/logs", body);
  req.headers = {{"Authorization", kToken}, {"Content-Type", "application/json"}};
  Response res = Ok(Send(req));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "");  // not asked for

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, body);
  EXPECT_FALSE(seen[0].chunked);
  EXPECT_EQ(seen[0].Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(seen[0].HeaderCount("Expect"), 0u);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
}

TEST(HttpClientTest, EmptyHeaderValueIsSentAsIs) {
  ScopedProxyEnv env({});
  FakeServer server;
  Request req = Make("POST", server.url() + "/p", "{}");
  req.headers = {{"Authorization", "Bearer "}, {"X-Empty", ""}};
  Ok(Send(req));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer");  // trailing space is not part of a value
  EXPECT_EQ(seen[0].Header("X-Empty"), "");
}

TEST(HttpClientTest, StatusIsPassedThrough) {
  ScopedProxyEnv env({});
  FakeServer server;
  for (int status : {200, 201, 204, 404, 500}) {
    server.On("GET", "/s", Reply::Status(status, status == 204 ? "" : "body"));
    Request req = Make("GET", server.url() + "/s");
    EXPECT_EQ(Ok(Send(req)).status, status);
  }
}

TEST(HttpClientTest, GzipAnswerIsDecoded) {
  ScopedProxyEnv env({});
  FakeServer server;
  Reply reply = Reply::Status(200, testing::GzipCompress(std::string(10000, 'a') + "tail"));
  reply.headers = {{"Content-Encoding", "gzip"}};
  server.On("GET", "/z", reply);
  Request req = Make("GET", server.url() + "/z");
  req.read_body = true;
  EXPECT_EQ(Ok(Send(req)).body, std::string(10000, 'a') + "tail");
}

TEST(HttpClientTest, BrokenGzipBodyIsAReadFailure) {
  ScopedProxyEnv env({});
  FakeServer server;
  Reply reply = Reply::Status(200, "definitely not gzip");
  reply.headers = {{"Content-Encoding", "gzip"}};
  server.On("GET", "/z", reply);
  Request req = Make("GET", server.url() + "/z");
  req.read_body = true;
  Failure f = Failed(Send(req));
  EXPECT_EQ(f.stage, FailStage::kRead) << f.message;
  // The same answer is fine when nobody reads the body: the status is known.
  req.read_body = false;
  EXPECT_EQ(Ok(Send(req)).status, 200);
}

// A read body is held up to its limit, counted after decoding: a gzip answer
// that inflates far past it fails as soon as the limit is reached, a plain one
// announced longer fails before it is read, and the thread's next exchange is
// unaffected.
TEST(HttpClientTest, ReadBodyIsHeldOnlyUpToItsLimit) {
  ScopedProxyEnv env({});
  constexpr std::size_t kLimit = 64 * 1024;
  [[maybe_unused]] auto gzipped = [](std::string body) {
    Reply reply = Reply::Status(200, testing::GzipCompress(body));
    reply.headers = {{"Content-Encoding", "gzip"}};
    return reply;
  };
  // Pre-chunked, so no length is announced for the body the client has to count.
  Reply chunked =
      Reply::Status(200, "10000\r\n" + std::string(0x10000, 'c') + "\r\n1\r\nc\r\n0\r\n\r\n");
  chunked.headers = {{"Transfer-Encoding", "chunked"}};
  struct Case {
    const char* name;
    Reply reply;
    std::size_t kept;  // the body's size when it is within the limit, else 0
  };
  const Case cases[] = {
      {"plain, exactly the limit", Reply::Status(200, std::string(kLimit, 'a')), kLimit},
      {"plain, one byte over", Reply::Status(200, std::string(kLimit + 1, 'a')), 0},
      {"gzip, inflating to the limit", gzipped(std::string(kLimit, 'z')), kLimit},
      {"gzip bomb", gzipped(std::string(std::size_t{64} << 20, '\0')), 0},
      {"chunked, one byte over", chunked, 0},
  };
  FakeServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Once("GET", "/job/fetch_job", c.reply);
    Request req = Make("GET", server.url() + "/job/fetch_job");
    req.read_body = true;
    req.body_limit = kLimit;
    const Outcome outcome = Send(req);
    if (c.kept > 0) {
      EXPECT_EQ(Ok(outcome).body.size(), c.kept);
    } else {
      const Failure f = Failed(outcome);
      EXPECT_EQ(f.stage, FailStage::kRead);
      EXPECT_EQ(f.message, "Get \"" + req.url + "\": response body exceeds the limit of 64 KiB");
    }
    // Unread, an answer is judged by its status alone, whatever its size.
    server.Once("GET", "/job/fetch_job", c.reply);
    req.read_body = false;
    EXPECT_EQ(Ok(Send(req)).status, 200);
  }
  server.On("GET", "/next", Reply::Status(200, "next"));
  Request next = Make("GET", server.url() + "/next");
  next.read_body = true;
  EXPECT_EQ(Ok(Send(next)).body, "next");
}

TEST(HttpClientTest, RedirectsChangeMethodAndBodyByStatus) {
  ScopedProxyEnv env({});
  struct Case {
    int status;
    const char* method;
    std::optional<std::string> body;
  };
  const Case cases[] = {
      {301, "GET", std::nullopt}, {302, "GET", std::nullopt}, {303, "GET", std::nullopt},
      {307, "POST", "{\"a\":1}"}, {308, "POST", "{\"a\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    FakeServer server;
    server.On("POST", "/from", Reply::Redirect(c.status, "/to"));
    server.On(c.method, "/to", Reply::Status(200, "arrived"));
    Request req = Make("POST", server.url() + "/from", "{\"a\":1}");
    req.headers = {
        {"Authorization", kToken}, {"Content-Type", "application/json"}, {"X-Trace", "t1"}};
    req.read_body = true;
    Response res = Ok(Send(req));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "arrived");
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, c.method);
    EXPECT_EQ(seen[1].target, "/to");
    EXPECT_EQ(seen[1].body, c.body.value_or(""));
    EXPECT_EQ(seen[1].HeaderCount("Content-Length"), c.body ? 1u : 0u);
    EXPECT_EQ(seen[1].Header("Authorization"), kToken);
    EXPECT_EQ(seen[1].Header("X-Trace"), "t1");
  }
}

TEST(HttpClientTest, GetWithBodyKeepsItsBodyOnlyFor307And308) {
  ScopedProxyEnv env({});
  for (int status : {302, 307}) {
    FakeServer server;
    server.On("GET", "/from", Reply::Redirect(status, "/to"));
    server.On("GET", "/to", Reply::Status(200));
    Ok(Send(Make("GET", server.url() + "/from", "{\"id\":\"r\"}")));
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].body, status == 307 ? "{\"id\":\"r\"}" : "");
  }
}

TEST(HttpClientTest, AtMostTenRedirectsAreFollowed) {
  ScopedProxyEnv env({});
  FakeServer server;
  for (int i = 0; i < 11; ++i) {
    server.On("GET", "/r" + std::to_string(i), Reply::Redirect(302, "/r" + std::to_string(i + 1)));
  }
  server.On("GET", "/r10", Reply::Status(200, "ten"));  // reached after exactly 10 redirects

  Request ten = Make("GET", server.url() + "/r0");
  ten.read_body = true;
  EXPECT_EQ(Ok(Send(ten)).body, "ten");
  EXPECT_EQ(server.RequestCount(), 11u);

  server.ClearRequests();
  Request eleven = Make("GET", server.url() + "/r0");
  server.On("GET", "/r10", Reply::Redirect(302, "/r11"));
  Failure f = Failed(Send(eleven));
  EXPECT_EQ(f.stage, FailStage::kSend);
  EXPECT_NE(f.message.find("stopped after 10 redirects"), std::string::npos) << f.message;
  EXPECT_EQ(server.RequestCount(), 11u);  // the 11th Location is not followed
}

// "localhost" and "api.localhost" both reach 127.0.0.1 here (libcurl resolves
// names under .localhost itself), yet they are different hosts to the client.
TEST(HttpClientTest, AuthorizationFollowsOnlyToTheSameHostOrASubdomain) {
  ScopedProxyEnv env({});
  FakeServer server;
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string start_host;
    std::string target_host;
    bool keeps_authorization;
  };
  const Case cases[] = {
      {"localhost", "localhost", true},      {"localhost", "api.localhost", true},
      {"localhost", "API.LOCALHOST", true},  {"localhost", "127.0.0.1", false},
      {"api.localhost", "localhost", false},  // a parent domain is another host
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start_host + " -> " + c.target_host);
    server.ClearRequests();
    server.On("POST", "/from",
              Reply::Redirect(307, "http://" + c.target_host + ":" + port + "/to"));
    server.On("POST", "/to", Reply::Status(200));
    Request req = Make("POST", "http://" + c.start_host + ":" + port + "/from", "{}");
    req.headers = {{"Authorization", kToken}, {"Content-Type", "application/json"}};
    EXPECT_EQ(Ok(Send(req)).status, 200);
    auto seen = server.Requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].HeaderCount("Authorization"), c.keeps_authorization ? 1u : 0u);
    EXPECT_EQ(seen[1].Header("Content-Type"), "application/json");
  }
}

TEST(HttpClientTest, AuthorizationStaysOffAfterLeavingTheOriginalHost) {
  ScopedProxyEnv env({});
  FakeServer server;
  const std::string other = "http://127.0.0.1:" + std::to_string(server.port());
  // localhost -> 127.0.0.1 -> 127.0.0.1: the second hop stays on the foreign host,
  // which must not bring the token back.
  server.On("GET", "/a", Reply::Redirect(302, other + "/b"));
  server.On("GET", "/b", Reply::Redirect(302, other + "/c"));
  server.On("GET", "/c", Reply::Status(200));
  Request req = Make("GET", "http://localhost:" + std::to_string(server.port()) + "/a");
  req.headers = {{"Authorization", kToken}};
  Ok(Send(req));
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].HeaderCount("Authorization"), 1u);
  EXPECT_EQ(seen[1].HeaderCount("Authorization"), 0u);
  EXPECT_EQ(seen[2].HeaderCount("Authorization"), 0u);
}

TEST(HttpClientTest, RequestGoesThroughTheProxyFromEitherSpelling) {
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
    SCOPED_TRACE(name);
    FakeServer proxy;
    proxy.OnOther([](const RecordedRequest&) { return Reply::Status(200, "via proxy"); });
    ScopedProxyEnv env({{name, proxy.url()}});
    Request req = Make("GET", "http://jobs.example.test:8080//job/fetch_job", "{}");
    req.headers = {{"Authorization", kToken}};
    req.read_body = true;
    EXPECT_EQ(Ok(Send(req)).body, "via proxy");
    auto seen = proxy.Requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "http://jobs.example.test:8080//job/fetch_job");
    EXPECT_EQ(seen[0].Header("Host"), "jobs.example.test:8080");
    EXPECT_EQ(seen[0].Header("Authorization"), kToken);
    EXPECT_EQ(seen[0].body, "{}");
    EXPECT_EQ(seen[0].HeaderCount("Proxy-Connection"), 0u);
  }
}

TEST(HttpClientTest, HttpsGoesThroughAProxyTunnel) {
  FakeServer proxy;  // refuses the tunnel with its default 404
  ScopedProxyEnv env({{"https_proxy", "127.0.0.1:" + std::to_string(proxy.port())}});
  Request req = Make("GET", "https://jobs.example.test/job/fetch_job");
  req.headers = {{"Authorization", kToken}};
  Failure f = Failed(Send(req));
  EXPECT_EQ(f.stage, FailStage::kSend);
  auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  EXPECT_EQ(seen[0].target, "jobs.example.test:443");
  EXPECT_EQ(seen[0].HeaderCount("Authorization"), 0u);  // the token stays inside the tunnel
  EXPECT_EQ(seen[0].HeaderCount("Proxy-Connection"), 0u);
}

TEST(HttpClientTest, LoopbackAndNoProxyHostsBypassTheProxy) {
  FakeServer proxy;
  FakeServer server;
  ScopedProxyEnv env({{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "example.test"}});
  EXPECT_EQ(Ok(Send(Make("GET", server.url() + "/direct"))).status, 404);
  EXPECT_EQ(server.RequestCount(), 1u);
  // Not proxied, so the made-up name has to be resolved, which fails.
  Failure f = Failed(Send(Make("GET", "http://jobs.example.test/x")));
  EXPECT_EQ(f.stage, FailStage::kSend);
  EXPECT_EQ(proxy.RequestCount(), 0u);
}

TEST(HttpClientTest, HttpsProxyIsNotUsedForHttp) {
  FakeServer proxy;
  ScopedProxyEnv env({{"HTTPS_PROXY", proxy.url()}});
  Failed(Send(Make("GET", "http://jobs.example.test/x")));
  EXPECT_EQ(proxy.RequestCount(), 0u);
}

TEST(HttpClientTest, ServerThatNeverAnswersRunsIntoTheLimit) {
  ScopedProxyEnv env({});
  FakeServer server;
  server.On("POST", "/runner/register_runner", Reply::Hang());
  Request req = Make("POST", server.url() + "/runner/register_runner", "{}");
  req.headers = {{"Authorization", kToken}};
  req.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  Failure f = Failed(Send(req));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(f.stage, FailStage::kSend);
  EXPECT_NE(f.message.find("timeout"), std::string::npos) << f.message;
  EXPECT_EQ(f.message.find("s3cr3t"), std::string::npos) << f.message;
  EXPECT_GE(elapsed, std::chrono::milliseconds(290));
  EXPECT_LT(elapsed, std::chrono::seconds(15));
}

// The fake server never answers a TLS client hello, so the handshake stalls; with
// no overall limit set, the client's handshake limit still ends the exchange.
// (libcurl measures it in real time: the test gives a short one.)
TEST(HttpClientTest, StalledTlsHandshakeRunsIntoItsOwnLimit) {
#ifdef _WIN32
  GTEST_SKIP() << "HTTPS through Schannel is not verified under wine, which ignores the "
                  "handshake limit and names the time-out differently";
#endif
  ScopedProxyEnv env({});
  FakeServer server;
  Request req =
      Make("GET", "https://127.0.0.1:" + std::to_string(server.port()) + "/job/fetch_job");
  req.timeout = std::chrono::milliseconds(0);
  const HttpClient client(ClientOptions{std::chrono::milliseconds(500)});
  auto start = std::chrono::steady_clock::now();
  Failure f = Failed(client.Send(req));
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(f.stage, FailStage::kSend);
  EXPECT_NE(f.message.find("TLS handshake timeout"), std::string::npos) << f.message;
  EXPECT_GE(elapsed, std::chrono::milliseconds(490));
  EXPECT_LT(elapsed, std::chrono::seconds(40));
}

TEST(HttpClientTest, LimitCoversTheWholeRedirectChain) {
  ScopedProxyEnv env({});
  FakeServer server;
  Reply slow = Reply::Redirect(302, "/next");
  slow.delay = std::chrono::milliseconds(400);
  server.On("GET", "/first", slow);
  Reply slow_too = Reply::Status(200);
  slow_too.delay = std::chrono::milliseconds(400);
  server.On("GET", "/next", slow_too);
  Request req = Make("GET", server.url() + "/first");
  req.timeout = std::chrono::milliseconds(600);  // each answer fits, both do not
  Failure f = Failed(Send(req));
  EXPECT_EQ(f.stage, FailStage::kSend);
}

TEST(HttpClientTest, StalledBodyIsAReadFailureOnlyWhenTheBodyIsWanted) {
  ScopedProxyEnv env({});
  FakeServer server;
  Reply stalled = Reply::Status(200, std::string(1000, 'b'));
  stalled.stall_body = true;
  server.On("GET", "/job/fetch_job", stalled);
  Request req = Make("GET", server.url() + "/job/fetch_job");
  req.read_body = true;
  req.body_timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  Failure f = Failed(Send(req));
  EXPECT_EQ(f.stage, FailStage::kRead) << f.message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // Unread, the same answer is judged by its status alone.
  req.read_body = false;
  EXPECT_EQ(Ok(Send(req)).status, 200);
}

// The client reads the proxy variables at its first exchange and keeps them:
// venv jobs change this process's environment while the runner sends requests.
TEST(HttpClientTest, ProxyVariablesAreReadOnceByEachClient) {
  FakeServer proxy;
  proxy.OnOther([](const RecordedRequest&) { return Reply::Status(200); });
  ScopedProxyEnv env({});
  const HttpClient client;
  const Request req = Make("GET", "http://jobs.example.test/x");
  Failed(client.Send(req));  // direct: the made-up name does not resolve
  testing::SetEnv("HTTP_PROXY", proxy.url());
  Failed(client.Send(req));
  EXPECT_EQ(proxy.RequestCount(), 0u);
  EXPECT_EQ(Ok(HttpClient().Send(req)).status, 200) << "a new client reads the variables anew";
  EXPECT_EQ(proxy.RequestCount(), 1u);
}

TEST(HttpClientTest, ConcurrentSendsFromManyThreads) {
  ScopedProxyEnv env({});
  FakeServer server;
  server.On("POST", "/job/logs", Reply::Status(200));
  server.On("GET", "/job/fetch_job", Reply::Status(404, "{}"));
  std::vector<std::thread> threads;
  std::vector<int> ok(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 5; ++n) {
        bool post = (i + n) % 2 == 0;
        Request req = Make(post ? "POST" : "GET",
                           server.url() + (post ? "/job/logs" : "/job/fetch_job"), "{}");
        Outcome out = Send(req);
        if (auto* r = std::get_if<Response>(&out); r && r->status == (post ? 200 : 404)) ++ok[i];
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, (std::vector<int>{5, 5, 5, 5}));
  EXPECT_EQ(server.RequestCount(), 20u);
}

TEST(HttpClientTest, ConnectionIsReusedOnOneThread) {
  ScopedProxyEnv env({});
  FakeServer server;
  server.On("POST", "/job/logs", Reply::Status(200, "ok"));
  for (int i = 0; i < 3; ++i) {
    Request req = Make("POST", server.url() + "/job/logs", "{}");
    EXPECT_EQ(Ok(Send(req)).status, 200);
  }
  EXPECT_EQ(server.RequestCount(), 3u);
  EXPECT_EQ(server.ConnectionCount(), 1u);
}

// The server reads the second request on each connection and closes it without
// a byte of answer: it may have taken that request, so the exchange fails as
// sent, and nothing sends it again on a fresh connection.
TEST(HttpClientTest, RequestIsNeverSentAgainAfterAReusedConnectionClosesUnanswered) {
  ScopedProxyEnv env({});
  // Before the server: its threads use them until it is gone.
  std::mutex mu;
  std::map<int, int> seen;  // requests by connection
  FakeServer server;
  server.OnOther([&](const RecordedRequest& r) {
    std::lock_guard lock(mu);
    return ++seen[r.connection] == 2 ? Reply::Drop() : Reply::Status(200);
  });
  struct Case {
    const char* method;
    std::optional<std::string> body;
  } cases[] = {
      {"POST", std::string(100, 'p')},
      {"POST", std::string(std::size_t{3} << 20, 'q')},  // more than one send
      {"GET", std::nullopt},
      {"GET", "{}"},
      {"DELETE", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " with " +
                 (c.body ? std::to_string(c.body->size()) + " bytes" : "no body"));
    const std::size_t before = server.RequestCount();
    const Request req = Make(c.method, server.url() + "/job/x", c.body);
    EXPECT_EQ(Ok(Send(req)).status, 200);  // the first on a connection is answered
    const Failure f = Failed(Send(req));
    EXPECT_EQ(f.stage, FailStage::kSend);
    EXPECT_FALSE(f.unsent) << "the server read it: it may have taken it";
    EXPECT_NE(f.message.find("connection closed before any answer"), std::string::npos)
        << f.message;
    EXPECT_EQ(server.RequestCount() - before, 2u);
  }
}

TEST(HttpClientTest, UnusableUrlsFailAtBuildOrSend) {
  ScopedProxyEnv env({});
  struct Case {
    std::string url;
    FailStage stage;
  };
  const Case cases[] = {
      {"/job/fetch_job", FailStage::kSend},             // empty server URL
      {"example.com/job/fetch_job", FailStage::kSend},  // no scheme
      {"ftp://example.com/job", FailStage::kSend},      // not http(s)
      {"http:///job/fetch_job", FailStage::kSend},      // no host
      {"://example.com/job", FailStage::kBuild},        // cannot be parsed
      {"http://exa mple.com/job", FailStage::kBuild},
      {"http://[::1/job", FailStage::kBuild},
      {"http://127.0.0.1:1/job/fetch_job", FailStage::kSend},  // connection refused
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Request req = Make("POST", c.url, "{}");
    req.headers = {{"Authorization", kToken}};
    Failure f = Failed(Send(req));
    EXPECT_EQ(f.stage, c.stage) << f.message;
    EXPECT_FALSE(f.message.empty());
    EXPECT_EQ(f.message.find("s3cr3t"), std::string::npos) << f.message;
  }
}

TEST(HttpClientTest, PasswordInUrlIsMaskedInMessages) {
  ScopedProxyEnv env({});
  Failure f = Failed(Send(Make("GET", "http://user:hunter2@127.0.0.1:1/x")));
  EXPECT_EQ(f.message.find("hunter2"), std::string::npos) << f.message;
  EXPECT_NE(f.message.find("Get \"http://user:xxxxx@127.0.0.1:1/x\": "), std::string::npos)
      << f.message;
}

}  // namespace
}  // namespace brindle::http

#include "net/http_client.h"

#include <gtest/gtest.h>

#include "support/fake_server.h"

namespace brindle::http {
namespace {

using testing::FakeServer;
using testing::Reply;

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
    return {};
  }
  return std::get<Failure>(outcome);
}

TEST(HttpClientTest, GetWithBodyReachesServerExactly) {
  FakeServer server;
  server.On("GET", "//job/fetch_job", Reply::Status(200, "{}"));
  Request req;
  req.method = "GET";
  req.url = server.url() + "//job/fetch_job";
  req.headers = {{"Authorization", "Bearer tok"}};
  req.body = R"({"id":"r1"})";
  req.read_body = true;
  Response res = Ok(Send(req));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{}");

  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& r = seen[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "//job/fetch_job");
  EXPECT_EQ(r.body, R"({"id":"r1"})");
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.Header("Content-Length"), "11");
  EXPECT_EQ(r.Header("Authorization"), "Bearer tok");
  EXPECT_EQ(r.HeaderCount("Content-Type"), 0u);
  EXPECT_EQ(r.HeaderCount("Expect"), 0u);
  EXPECT_EQ(r.HeaderCount("Accept"), 0u);
  EXPECT_EQ(r.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(r.Header("User-Agent"), "brindle/0.1");
}

}  // namespace
}  // namespace brindle::http

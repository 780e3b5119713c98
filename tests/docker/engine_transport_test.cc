// The engine client over tcp://: TLS against an engine whose certificates the
// test makes, and the way through an HTTP proxy (absolute-form requests for a
// plain engine, a CONNECT tunnel for TLS and for the exec upgrade).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "docker/clean_logs.h"
#include "docker/engine_client.h"
#include "docker/frame_decoder.h"
#include "docker/transport.h"
#include "support/fake_engine.h"
#include "support/fake_server.h"
#include "support/run_binary.h"
#ifndef _WIN32
#include "support/test_certs.h"
#include "support/tunnel_proxy.h"
#endif

namespace brindle::docker {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeEngine;
using testing::FakeRequest;
using testing::Frame;
using testing::ScopedEnv;
using Strings = std::vector<std::string>;

// The proxy variables of one test; the engine's transport reads them when the
// client is made.
class ProxyEnv {
 public:
  ProxyEnv(const char* http_proxy, const char* https_proxy, const char* no_proxy = nullptr)
      : http_("HTTP_PROXY", http_proxy),
        https_("HTTPS_PROXY", https_proxy),
        no_("NO_PROXY", no_proxy) {}

 private:
  ScopedEnv lower_http_{"http_proxy", nullptr}, lower_https_{"https_proxy", nullptr},
      lower_no_{"no_proxy", nullptr};
  ScopedEnv http_, https_, no_;
};

std::shared_ptr<EngineClient> ClientFor(const std::string& host, const std::string& certPath) {
  Result<ClientSettings> settings = MakeSettings(host, "", certPath, testing::kWindowsHost);
  EXPECT_TRUE(settings.ok()) << settings.error().message();
  Result<std::shared_ptr<EngineClient>> client = EngineClient::Make(settings.value());
  EXPECT_TRUE(client.ok()) << client.error().message();
  return client.value();
}

#ifndef _WIN32
// A raw connection's read takes what the frame reader asks for: libcurl's
// default of 16 KiB a read made every read of a fast exec look short, and the
// reader pauses after each short one.
TEST(EngineRawConnectionTest, AReadTakesAsMuchAsTheFrameReaderAsksFor) {
  const std::string stream(std::size_t{1} << 20, 'x');
  FakeEngine engine([&](const FakeRequest&) { return FakeAnswer::Upgraded(stream); });
  Result<ClientSettings> settings = MakeSettings(engine.host(), "", "", false);
  ASSERT_TRUE(settings.ok()) << settings.error().message();
  Result<std::unique_ptr<Transport>> transport = NewCurlTransport(settings.value());
  ASSERT_TRUE(transport.ok()) << transport.error().message();
  Dialed dialed = transport.value()->Dial(Steady::now() + 30s, nullptr);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<Connection>>(dialed));
  Connection& connection = *std::get<std::unique_ptr<Connection>>(dialed);
  ASSERT_FALSE(connection.Send("POST /exec/e/start HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::vector<char> buf(FrameReader::kDefaultBuffer);
  std::size_t total = 0, largest = 0;
  for (;;) {
    Result<std::size_t> got = connection.Recv(buf.data(), buf.size());
    ASSERT_TRUE(got.ok()) << got.error().message();
    if (got.value() == 0) break;
    total += got.value();
    largest = std::max(largest, got.value());
  }
  EXPECT_GT(total, stream.size());  // the answer's head too
  EXPECT_GT(largest, std::size_t{16} << 10);
}
#endif

#ifdef _WIN32
TEST(EngineOverTcpTest, TlsIsNotTestedHere) {
  GTEST_SKIP() << "the TLS engine tests make their certificates and serve TLS with OpenSSL, "
                  "which this Windows build does not have (the client's TLS here is Schannel)";
}
#else
// An engine that creates a container and streams an exec's output.
FakeAnswer Engine(const FakeRequest& r) {
  if (r.target == "/v1.47/containers/create") return FakeAnswer::Json(R"({"Id":"c0ffee"})");
  if (r.target == "/v1.47/exec/e1/start")
    return FakeAnswer::Upgraded(Frame(1, "hello\n") + Frame(2, "over tls\n"));
  return FakeAnswer::Http(200);
}

// Ping, a request with a body and the exec upgrade, all through `client`.
void ExpectWorkingEngine(const EngineClient& client) {
  EXPECT_FALSE(client.Ping(30s));
  Result<std::string> id = client.ContainerCreate({"img", {"tail"}, {}, {}, {}}, nullptr);
  ASSERT_TRUE(id.ok()) << id.error().message();
  EXPECT_EQ(id.value(), "c0ffee");
  Result<std::unique_ptr<ExecAttachment>> attached = client.ExecStartAttached("e1", nullptr);
  ASSERT_TRUE(attached.ok()) << attached.error().message();
  Result<std::string> text = cleanDockerLogs(*attached.value());
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(text.value(), "hello\nover tls\n");
}

class EngineOverTcpTest : public ::testing::Test {
 protected:
  brindle::testing::TempDir dir_;
  brindle::testing::TestCertificates certs_ =
      brindle::testing::MakeTestCertificates(dir_.path(), "IP:127.0.0.1,DNS:engine.test");
  testing::TlsFiles engine_tls_{certs_.server_cert, certs_.server_key, certs_.ca};
};

TEST_F(EngineOverTcpTest, TlsWithVerifiedCertificatesBothWays) {
  ProxyEnv none(nullptr, nullptr);
  FakeEngine engine(Engine, engine_tls_);
  auto client = ClientFor(engine.host(), certs_.dir);
  EXPECT_EQ(client->settings().scheme(), "https");
  ExpectWorkingEngine(*client);
  EXPECT_EQ(engine.Lines(),
            (Strings{"HEAD /_ping", "POST /v1.47/containers/create", "POST /v1.47/exec/e1/start"}));
  EXPECT_EQ(engine.HandshakeFailures(), 0);
}

TEST_F(EngineOverTcpTest, AnEngineCertifiedByAnotherAuthorityIsRefused) {
  ProxyEnv none(nullptr, nullptr);
  FakeEngine engine(Engine, engine_tls_);
  brindle::testing::TempDir other;
  const auto strangers = brindle::testing::MakeTestCertificates(other.path(), "IP:127.0.0.1");
  auto client = ClientFor(engine.host(), strangers.dir);
  const Error err = client->Ping(30s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("error during connect: ", 0), 0u) << err.message();
  EXPECT_TRUE(engine.Lines().empty()) << "no request reaches an engine the client does not trust";
}

TEST_F(EngineOverTcpTest, TlsEngineThroughAProxyTunnel) {
  FakeEngine engine(Engine, engine_tls_);
  brindle::testing::TunnelProxy tunnel;
  ProxyEnv env(nullptr, tunnel.url().c_str());
  // A name, not 127.0.0.1: loopback addresses never go through a proxy.
  const std::string target = "engine.test:" + std::to_string(engine.port());
  auto client = ClientFor("tcp://" + target, certs_.dir);
  ExpectWorkingEngine(*client);
  // One tunnel per exchange: the client keeps no connection between them.
  EXPECT_EQ(tunnel.Requests(), Strings(3, "CONNECT " + target));
  EXPECT_EQ(engine.Lines().size(), 3u);
}

#endif

TEST(EngineThroughProxyTest, PlainEngineRequestsAreSentToTheProxy) {
  brindle::testing::FakeServer proxy;
  proxy.OnOther([](const brindle::testing::RecordedRequest& r) {
    if (r.method == "CONNECT") return brindle::testing::Reply::Status(405);
    return brindle::testing::Reply::Status(200, R"({"Id":"c0ffee"})");
  });
  {
    ProxyEnv env(proxy.url().c_str(), nullptr);
    auto client = ClientFor("tcp://engine.test:2375", "");
    EXPECT_FALSE(client->Ping(30s));
    Result<std::string> id = client->ContainerCreate({"img", {"tail"}, {}, {}, {}}, nullptr);
    ASSERT_TRUE(id.ok()) << id.error().message();
    // The upgrade needs a raw connection: a tunnel, which this proxy refuses.
    EXPECT_FALSE(client->ExecStartAttached("e1", nullptr).ok());
  }
  const auto seen = proxy.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "HEAD http://engine.test:2375/_ping");
  EXPECT_EQ(seen[0].Header("Host"), "engine.test:2375");
  EXPECT_EQ(seen[1].method + " " + seen[1].target,
            "POST http://engine.test:2375/v1.47/containers/create");
  EXPECT_EQ(seen[2].method + " " + seen[2].target, "CONNECT engine.test:2375");

  // NO_PROXY names the engine: it is dialled directly (and the made-up name fails).
  ProxyEnv bypass(proxy.url().c_str(), nullptr, "engine.test");
  EXPECT_TRUE(ClientFor("tcp://engine.test:2375", "")->Ping(30s));
  EXPECT_EQ(proxy.RequestCount(), 3u);
}

}  // namespace
}  // namespace brindle::docker

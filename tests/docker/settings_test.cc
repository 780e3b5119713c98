/*
 * Checks how the Docker host, API version and certificate directory become client settings, and
 * the paths and URLs built from them. Most tests call MakeSettings with plain values; the last
 * goes through SettingsFromEnv and real environment variables. The platform is a parameter, so the
 * Windows and Unix rules are both exercised on whichever host runs the tests. Only the certificate
 * test touches the file system.
 */
#include "docker/settings.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/fake_engine.h"
#include "support/run_binary.h"

namespace brindle::docker {
namespace {

using Protocol = ClientSettings::Protocol;

TEST(ClientSettingsTest, Endpoints) {
  struct Case {
    std::string dockerHost;
    bool windows;
    Protocol protocol;
    std::string address, base_path, host;
  };
  // An empty host selects the platform's default socket or pipe, and `host` then carries that
  // default spelled out. For tcp, what follows the address becomes the base path without its
  // trailing slash, so "/proxy/base/" gives "/proxy/base", while `host` keeps the text as it was
  // given.
  const std::vector<Case> cases = {
      {"", false, Protocol::kUnix, "/var/run/docker.sock", "", "unix:///var/run/docker.sock"},
      {"", true, Protocol::kNpipe, "//./pipe/docker_engine", "", "npipe:////./pipe/docker_engine"},
      {"unix:///tmp/d.sock", false, Protocol::kUnix, "/tmp/d.sock", "", "unix:///tmp/d.sock"},
      {"tcp://10.0.0.5:2375", false, Protocol::kTcp, "10.0.0.5:2375", "", "tcp://10.0.0.5:2375"},
      {"tcp://engine:2375/proxy/base/", true, Protocol::kTcp, "engine:2375", "/proxy/base",
       "tcp://engine:2375/proxy/base/"},
      {"npipe:////./pipe/other", true, Protocol::kNpipe, "//./pipe/other", "",
       "npipe:////./pipe/other"},
  };
  for (const Case& c : cases) {
    Result<ClientSettings> s = MakeSettings(c.dockerHost, "", "", c.windows);
    ASSERT_TRUE(s.ok()) << c.dockerHost << ": " << s.error().message();
    EXPECT_EQ(s.value().protocol, c.protocol) << c.dockerHost;
    EXPECT_EQ(s.value().address, c.address) << c.dockerHost;
    EXPECT_EQ(s.value().base_path, c.base_path) << c.dockerHost;
    EXPECT_EQ(s.value().host, c.host) << c.dockerHost;
    // No certificate directory was passed, so each endpoint stays on plain http, sockets and pipes
    // included.
    EXPECT_EQ(s.value().scheme(), "http");
  }
}

TEST(ClientSettingsTest, RefusedEndpoints) {
  struct Case {
    std::string dockerHost;
    bool windows;
    std::string error;
  };
  // Two kinds of refusal: a text with no scheme or no address cannot be parsed, while a
  // well-formed one may name a transport this platform lacks. unix is refused on Windows and npipe
  // elsewhere, so the `windows` flag decides those rows.
  const std::vector<Case> cases = {
      {"/var/run/docker.sock", false, "unable to parse docker host `/var/run/docker.sock`"},
      {"unix://", false, "unable to parse docker host `unix://`"},
      {"tcp:///base", false, "unable to parse docker host `tcp:///base`"},
      {"unix:///var/run/docker.sock", true, "protocol not available"},
      {"npipe:////./pipe/docker_engine", false, "protocol not available"},
      {"ssh://user@host", false, "protocol not available"},
  };
  for (const Case& c : cases) {
    Result<ClientSettings> s = MakeSettings(c.dockerHost, "", "", c.windows);
    ASSERT_FALSE(s.ok()) << c.dockerHost;
    EXPECT_EQ(s.error().message(), c.error) << c.dockerHost;
  }
}

TEST(ClientSettingsTest, ApiVersionPrefixesVersionedPathsOnly) {
  struct Case {
    std::string configured, versioned;
  };
  // The version goes between the base path and the request path. A leading "v" is dropped on
  // input, so "v1.45" does not turn into "/vv1.45", and an empty setting falls back to 1.47.
  for (const Case& c : std::vector<Case>{
           {"", "/base/v1.47/info"}, {"1.45", "/base/v1.45/info"}, {"v1.45", "/base/v1.45/info"}}) {
    Result<ClientSettings> s = MakeSettings("tcp://h:1/base", c.configured, "", false);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.value().VersionedPath("/info"), c.versioned) << c.configured;
    // The ping path carries no version whatever was configured, but it still needs the base path.
    EXPECT_EQ(s.value().UnversionedPath("/_ping"), "/base/_ping");
  }
}

TEST(ClientSettingsTest, RequestURLShowsTheEndpoint) {
  Result<ClientSettings> tcp = MakeSettings("tcp://h:2375", "", "", false);
  Result<ClientSettings> unix = MakeSettings("", "", "", false);
  ASSERT_TRUE(tcp.ok() && unix.ok());
  EXPECT_EQ(tcp.value().RequestURL("/v1.47/x"), "http://h:2375/v1.47/x");
  // A socket has no host name, so its path stands in the host position with each "/" written as
  // %2F; unescaped, it would read as part of the URL's path.
  EXPECT_EQ(unix.value().RequestURL("/v1.47/x"), "http://%2Fvar%2Frun%2Fdocker.sock/v1.47/x");
}

TEST(ClientSettingsTest, CertPathTurnsOnTlsAndNeedsAllThreeFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "the certificate files are joined with '/' on every host; whether Windows wants "
                  "'\\' is still open";
#endif
  brindle::testing::TempDir dir;
  // The directory is still empty, so all three files are missing and the message names ca.pem, the
  // first one reported.
  Result<ClientSettings> missing = MakeSettings("tcp://h:2376", "", dir.path(), false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "could not read TLS file " + dir.Join("ca.pem"));

  // The content "x" is no certificate, yet the settings are accepted below: at this stage the
  // files only have to be readable.
  for (const char* f : {"ca.pem", "cert.pem", "key.pem"})
    brindle::testing::WriteFile(dir.Join(f), "x");
  Result<ClientSettings> s = MakeSettings("tcp://h:2376", "", dir.path(), false);
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_TRUE(s.value().tls);
  EXPECT_EQ(s.value().scheme(), "https");
  EXPECT_EQ(s.value().cert_file, dir.Join("cert.pem"));
  EXPECT_EQ(s.value().key_file, dir.Join("key.pem"));
  EXPECT_EQ(s.value().ca_file, dir.Join("ca.pem"));
  EXPECT_EQ(s.value().RequestURL("/_ping"), "https://h:2376/_ping");
}

TEST(ClientSettingsTest, ReadsTheEnvironment) {
  testing::ScopedEnv host("DOCKER_HOST", "tcp://example:2375");
  testing::ScopedEnv version("DOCKER_API_VERSION", "v1.41");
  // Set but empty counts as no certificate directory, which the TLS check at the end relies on.
  // Setting it here also hides any value from the machine running the test.
  testing::ScopedEnv certs("DOCKER_CERT_PATH", "");
  Result<ClientSettings> s = SettingsFromEnv(false);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.value().address, "example:2375");
  EXPECT_EQ(s.value().api_version, "1.41");
  EXPECT_FALSE(s.value().tls);
}

}  // namespace
}  // namespace brindle::docker

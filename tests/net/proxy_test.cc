/*
 * Checks which proxy a request goes through and how the settings behind that choice are read from
 * the environment. The first two tests fill a ProxyEnv by hand and give it to SelectProxy, so the
 * variables of the machine running them play no part. The last test sets real variables and reads
 * them back through ProxyEnv::FromEnvironment. A selection ends in a proxy URL, an empty string
 * for a direct connection, or an error.
 */
#include "net/proxy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/env.h"

namespace brindle::http {
namespace {

TEST(ProxyTest, SelectionTable) {
  struct Case {
    std::string http_proxy, https_proxy, no_proxy;
    std::string scheme, host;
    int port;
    std::string want;
  };
  const std::string P = "http://proxy:3128";
  // Differs from P so that a row shows which of the two variables was used.
  const std::string S = "http://secure-proxy:3128";
  const Case cases[] = {
      // By scheme; no fallback from one variable to the other.
      {P, S, "", "http", "jobs.example.com", 80, P},
      {P, S, "", "https", "jobs.example.com", 443, S},
      {P, "", "", "https", "jobs.example.com", 443, ""},
      {"", S, "", "http", "jobs.example.com", 80, ""},
      {"proxy:3128", "", "", "http", "a.example", 80, "http://proxy:3128"},
      {"socks5://s:1080", "", "", "http", "a.example", 80, "socks5://s:1080"},
      // Loopback hosts are never proxied.
      {P, P, "", "http", "localhost", 80, ""},
      {P, P, "", "http", "LocalHost", 80, ""},
      {P, P, "", "http", "api.localhost", 80, ""},
      {P, P, "", "http", "127.0.0.1", 80, ""},
      {P, P, "", "http", "127.9.8.7", 80, ""},
      {P, P, "", "https", "[::1]", 443, ""},
      {P, P, "", "http", "128.0.0.1", 80, P},
      {P, P, "", "http", "localhost.example", 80, P},
      // NO_PROXY forms.
      {P, P, "*", "http", "jobs.example.com", 80, ""},
      {P, P, "example.com", "http", "example.com", 80, ""},
      {P, P, "example.com", "http", "jobs.example.com", 80, ""},
      {P, P, "example.com", "http", "badexample.com", 80, P},
      {P, P, ".example.com", "http", "example.com", 80, P},
      {P, P, ".example.com", "http", "jobs.example.com", 80, ""},
      {P, P, "*.example.com", "http", "jobs.example.com", 80, ""},
      {P, P, "*.example.com", "http", "example.com", 80, P},
      {P, P, "EXAMPLE.com", "http", "Jobs.Example.COM", 80, ""},
      {P, P, " other.org , example.com ", "http", "example.com", 80, ""},
      {P, P, "other.org,,", "http", "example.com", 80, P},
      {P, P, "example.com:8080", "http", "example.com", 8080, ""},
      {P, P, "example.com:8080", "http", "example.com", 80, P},
      {P, P, "example.com:443", "https", "example.com", 443, ""},
      {P, P, "10.1.2.3", "http", "10.1.2.3", 80, ""},
      {P, P, "10.1.2.3", "http", "10.1.2.4", 80, P},
      {P, P, "10.1.2.3:81", "http", "10.1.2.3", 80, P},
      {P, P, "10.0.0.0/8", "http", "10.200.1.1", 80, ""},
      {P, P, "10.0.0.0/8", "http", "11.0.0.1", 80, P},
      {P, P, "192.168.1.0/24", "http", "192.168.1.77", 80, ""},
      {P, P, "192.168.1.0/24", "http", "192.168.2.1", 80, P},
      {P, P, "10.0.0.0/8", "http", "ten.example", 80, P},
      {P, P, "2001:db8::/32", "https", "[2001:db8::5]", 443, ""},
      {P, P, "2001:db8::1", "https", "[2001:db8::1]", 443, ""},
      {P, P, "[2001:db8::1]:443", "https", "[2001:db8::1]", 443, ""},
      {P, P, "2001:db8::/32", "https", "[2001:db9::5]", 443, P},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.no_proxy + " / " + c.scheme + "://" + c.host + ":" + std::to_string(c.port));
    ProxyEnv env{c.http_proxy, c.https_proxy, c.no_proxy};
    Result<std::string> got = SelectProxy(env, c.scheme, c.host, c.port);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got.value(), c.want);
  }
}

// The bad value sits in ProxyEnv unnoticed until a request would use it. For localhost the
// loopback exemption wins.
TEST(ProxyTest, UnusableProxyValueIsAnError) {
  ProxyEnv env{"ftp://proxy:21", "", ""};
  EXPECT_FALSE(SelectProxy(env, "http", "example.com", 80).ok());
  // ... but only when it would be used.
  EXPECT_TRUE(SelectProxy(env, "http", "localhost", 80).ok());
}

// On POSIX hosts the two spellings are two variables, and the upper-case one wins
// unless empty. Windows names ignore case: both spellings are one variable, and
// the value set last under either is the one read.
TEST(ProxyTest, EnvironmentSpellings) {
  testing::ScopedEnvChanges env;
  env.Set("HTTP_PROXY", "http://upper:1");
  env.Set("http_proxy", "http://lower:1");
  // Empty, not unset: on POSIX this must fall through to the lower-case name. Each pair is set
  // upper-case first, so on Windows the lower-case value is the last one written.
  env.Set("HTTPS_PROXY", "");
  env.Set("https_proxy", "http://lower:2");
  env.Set("NO_PROXY", std::nullopt);
  env.Set("no_proxy", "example.com");
  const ProxyEnv got = ProxyEnv::FromEnvironment();
#ifdef _WIN32
  EXPECT_EQ(got.http_proxy, "http://lower:1");
#else
  EXPECT_EQ(got.http_proxy, "http://upper:1");
#endif
  EXPECT_EQ(got.https_proxy, "http://lower:2");
  EXPECT_EQ(got.no_proxy, "example.com");

  // On POSIX the mixed spelling is a third variable that is not read, and http_proxy still holds
  // its earlier value, so the emptied upper-case name falls back to lower:1.
  env.Set("Http_Proxy", "http://mixed:1");
  env.Set("HTTP_PROXY", "");
#ifdef _WIN32
  // Emptying one spelling empties the variable: nothing is left to fall back on.
  EXPECT_EQ(ProxyEnv::FromEnvironment().http_proxy, "");
#else
  EXPECT_EQ(ProxyEnv::FromEnvironment().http_proxy, "http://lower:1");
#endif
}

}  // namespace
}  // namespace brindle::http

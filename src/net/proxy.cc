/*
 * Decides which proxy, if any, a request goes through. SelectProxy picks the configured value by
 * URL scheme, then lets loopback hosts and NO_PROXY matches turn it into a direct connection
 * before the proxy address itself is checked. Both host tests go through ParseIp, which brings
 * IPv4 and IPv6 text to one 16-byte form, so addresses compare as bytes and not as spellings.
 * Nothing is cached here: the settings arrive in a ProxyEnv, which FromEnvironment can fill.
 */
#include "net/proxy.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "util/strings.h"

namespace brindle::http {
namespace {

std::string_view StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// An IP address as 16 bytes (IPv4 mapped into ::ffff:0:0/96) plus its family.
struct Ip {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<Ip> ParseIp(std::string_view text) {
  std::string s(StripBrackets(text));
  Ip ip;
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(ip.bytes.data() + 12, &a4, 4);
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    ip.v4 = std::memcmp(ip.bytes.data(), kMapped, 12) == 0;
    return ip;
  }
  return std::nullopt;
}

bool PrefixEqual(const Ip& a, const Ip& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

bool IsLoopback(std::string_view host) {
  std::string h = AsciiLower(host);
  if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
  auto ip = ParseIp(h);
  if (!ip) return false;
  if (ip->v4) return ip->bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kV6Loopback;
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, int port) {
  const std::string h = AsciiLower(StripBrackets(host));
  const std::string p = std::to_string(port);
  const std::optional<Ip> host_ip = ParseIp(h);

  std::size_t start = 0;
  while (start <= no_proxy.size()) {
    std::size_t comma = no_proxy.find(',', start);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry = AsciiLower(TrimBlanks(no_proxy.substr(start, comma - start)));
    // Moves on before any continue below; after the last entry start is size + 1, which ends the
    // loop.
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;

    // CIDR range: a.b.c.d/n or v6/n.
    if (std::size_t slash = entry.find('/'); slash != std::string::npos) {
      auto net = ParseIp(entry.substr(0, slash));
      char* end = nullptr;
      std::string bits_text = entry.substr(slash + 1);
      long bits = std::strtol(bits_text.c_str(), &end, 10);
      // An entry that is no valid range, or one of the other address family, is passed over and
      // not reported.
      if (!net || !host_ip || bits_text.empty() || *end != '\0' || net->v4 != host_ip->v4) continue;
      int max = net->v4 ? 32 : 128;
      if (bits < 0 || bits > max) continue;
      // IPv4 prefixes sit behind the 96 mapped bits, so /8 compares 104.
      if (PrefixEqual(*net, *host_ip, static_cast<int>(net->v4 ? bits + 96 : bits))) return true;
      continue;
    }

    // A port of "" means any port.
    auto [ehost, eport] = SplitHostPort(entry);
    if (!eport.empty() && eport != p) continue;
    if (auto eip = ParseIp(ehost)) {
      if (host_ip && host_ip->bytes == eip->bytes) return true;
      continue;
    }
    if (ehost.starts_with("*.")) ehost.remove_prefix(1);
    if (ehost.empty()) continue;
    // A leading dot needs a host longer than the entry. A plain name also matches itself, and for
    // a longer host the character before the suffix must be a dot, which keeps "example.com" from
    // matching "notexample.com".
    if (ehost.front() == '.') {
      // Subdomains only.
      if (h.size() > ehost.size() && std::string_view(h).ends_with(ehost)) return true;
    } else if (h == ehost || (h.size() > ehost.size() && std::string_view(h).ends_with(ehost) &&
                              h[h.size() - ehost.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// On Windows both names find the same variable, so the second look-up is
// only ever a repeat there.
std::string Getenv2(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  // An empty upper-case variable counts as unset, so it does not hide the lower-case one.
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v == nullptr ? "" : v;
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
  ProxyEnv env;
  env.http_proxy = Getenv2("HTTP_PROXY", "http_proxy");
  env.https_proxy = Getenv2("HTTPS_PROXY", "https_proxy");
  env.no_proxy = Getenv2("NO_PROXY", "no_proxy");
  return env;
}

Result<std::string> SelectProxy(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                                int port) {
  const std::string s = AsciiLower(scheme);
  const std::string& configured = s == "https" ? env.https_proxy : env.http_proxy;
  // The bypass tests come first, so an unusable proxy value goes unreported for hosts that are
  // reached directly.
  if (configured.empty() || IsLoopback(StripBrackets(host)) ||
      NoProxyMatches(env.no_proxy, host, port)) {
    return std::string();
  }
  // A bare "host:port" means a plain HTTP proxy.
  std::string proxy =
      configured.find("://") == std::string::npos ? "http://" + configured : configured;
  std::string proxy_scheme = AsciiLower(proxy.substr(0, proxy.find("://")));
  if (proxy_scheme != "http" && proxy_scheme != "https" && proxy_scheme != "socks5" &&
      proxy_scheme != "socks5h") {
    return Error("invalid proxy address: unsupported proxy scheme \"" + proxy_scheme + "\"");
  }
  if (proxy.size() == proxy_scheme.size() + 3) return Error("invalid proxy address: no host");
  return proxy;
}

}  // namespace brindle::http

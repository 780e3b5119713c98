// Proxy selection for the HTTP client layer.
//
// The proxy for a request is decided here rather than by libcurl, which reads only
// some spellings of the variables and would proxy loopback hosts. Rules: an http
// URL uses HTTP_PROXY, an https URL HTTPS_PROXY (upper-case spelling first, then
// lower-case; on Windows, where names ignore case, both spellings are one
// variable and that variable is used); loopback hosts ("localhost", names under
// ".localhost", 127.0.0.0/8, ::1) are always reached directly; NO_PROXY is a
// comma-separated list of "*", host names ("example.com" matches it and its
// subdomains, ".example.com" and "*.example.com" only subdomains), IP addresses,
// CIDR ranges, each optionally with ":port".
//
// Threads: SelectProxy is a pure function. ProxyEnv::FromEnvironment reads the
// process environment, so call it where nothing sets variables concurrently.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace brindle::http {

struct ProxyEnv {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;

  static ProxyEnv FromEnvironment();
};

// The proxy URL for a request to scheme://host:port, or "" for a direct
// connection. `host` may carry IPv6 brackets; `port` is the effective port (the
// scheme's default when the URL names none). Fails when the configured proxy
// value cannot be used.
Result<std::string> SelectProxy(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                                int port);

}  // namespace brindle::http

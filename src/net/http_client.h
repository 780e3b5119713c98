// The process-wide HTTP client layer on libcurl.
//
// One call is one exchange: proxies chosen from HTTP_PROXY/HTTPS_PROXY/NO_PROXY
// (either spelling) by our own rules, redirects followed by our own loop (at most
// 10; 301/302/303 become a body-less GET, 307/308 keep method and body;
// Authorization kept only for the same host or a subdomain of it), gzip answers
// decoded, connections kept alive and reused, HTTP/2 where an https server offers
// it, TLS verified against the system roots, 30 s connect limit, TCP keep-alive.
//
// Threads: safe for concurrent use. Each thread uses its own curl handle, so its
// connection cache is reused between that thread's requests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brindle::http {

// Default limit for reading an answer's body once its headers have arrived (the
// request's own timeout stops at the headers).
inline constexpr std::chrono::milliseconds kBodyReadTimeout{60'000};

struct Request {
  std::string method;                                        // "GET", "POST", ...
  std::string url;                                           // used as given; no trimming
  std::vector<std::pair<std::string, std::string>> headers;  // sent exactly, in order
  std::optional<std::string> body;  // sent whole with Content-Length; nullopt: none
  // Overall limit for connect, send, redirects and the answer's headers; zero: none.
  std::chrono::milliseconds timeout{0};
  bool read_body = false;  // read (and gunzip) the final answer's body
  std::chrono::milliseconds body_timeout = kBodyReadTimeout;  // for that read
};

struct Response {
  long status = 0;
  std::string body;  // only when read_body was set
};

enum class FailStage {
  kBuild,  // the URL cannot be parsed
  kSend,   // connect, proxy, redirect, TLS, time limit, transfer
  kRead,   // reading the answer's body
};

struct Failure {
  FailStage stage;
  std::string message;  // never holds header values (no token leaks)
};

using Outcome = std::variant<Response, Failure>;

Outcome Send(const Request& request);

// Limits the callers pick for the exchanges that have no limit of their own. A
// server that accepts the connection and never answers must not hold the runner
// loop (fetch) or, through the log pipeline's lock, every execution's logging
// (log post) for ever; 30 s is far above a normal exchange.
inline constexpr std::chrono::milliseconds kFetchTimeout{30'000};
inline constexpr std::chrono::milliseconds kLogPostTimeout{30'000};

// The proxy variables are read once, at the first request, and kept: jobs of the
// venv handler set variables in this process's environment while requests run.
// Tests that change the variables call this afterwards (and after restoring them).
void ReloadProxyEnvironmentForTesting();

}  // namespace brindle::http

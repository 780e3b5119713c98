// The HTTP client on libcurl.
//
// One call is one exchange: proxies chosen from HTTP_PROXY/HTTPS_PROXY/NO_PROXY
// (either spelling) by our own rules, redirects followed by our own loop (at most
// 10; 301/302/303 become a body-less GET, 307/308 keep method and body;
// Authorization kept only for the same host or a subdomain of it), gzip answers
// decoded, connections kept alive and reused, HTTP/2 where an https server offers
// it, TLS verified against the system roots, 30 s connect limit, a TLS handshake
// limit, TCP keep-alive. A body that is read is held up to its limit (counted
// after gzip decoding) and no further: over it the exchange fails. A request
// goes out once: when a reused connection closes before any byte of the answer,
// the exchange fails (the server may have taken it) instead of libcurl sending
// it again on a fresh connection; whether to send again is the caller's call.
//
// Threads: a client is safe for concurrent use. The curl handles are per thread,
// not per client (curl::ThreadHandle): a thread's consecutive exchanges reuse
// its connections whichever client sends them, and a handle is never shared
// between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "net/proxy.h"
#include "util/cancellation.h"
#include "util/mutex.h"

namespace brindle::http {

// Default limit for reading an answer's body once its headers have arrived (the
// request's own timeout stops at the headers).
inline constexpr std::chrono::milliseconds kBodyReadTimeout{60'000};
// Default limit for the decoded size of a body that is read.
inline constexpr std::size_t kDefaultBodyLimit = std::size_t{1} << 20;

// The URL as error texts show it: a password in it replaced by "xxxxx"; any
// other URL (or one that does not parse) unchanged.
std::string RedactedURL(const std::string& url);

struct Request {
  std::string method;                                        // "GET", "POST", ...
  std::string url;                                           // used as given; no trimming
  std::vector<std::pair<std::string, std::string>> headers;  // sent exactly, in order
  std::optional<std::string> body;  // sent whole with Content-Length; nullopt: none
  // Overall limit for connect, send, redirects and the answer's headers; zero: none.
  std::chrono::milliseconds timeout{0};
  bool read_body = false;  // read (and gunzip) the final answer's body
  std::chrono::milliseconds body_timeout = kBodyReadTimeout;  // for that read
  // Most decoded bytes of that body held; a longer one fails the exchange
  // (FailStage::kRead) without being read further.
  std::size_t body_limit = kDefaultBodyLimit;
  // Abandons the exchange when raised (noticed within about a second); must
  // outlive the call. nullptr: none.
  const CancellationSignal* cancel = nullptr;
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
  // No byte of the request reached a server (resolution, connect or proxy tunnel
  // failed, or the time ran out before the request went out): safe to send again.
  bool unsent = false;
};

using Outcome = std::variant<Response, Failure>;

struct ClientOptions {
  // libcurl counts the TLS handshake as part of connecting and has no limit of
  // its own for it; this one applies even when a request sets no timeout.
  std::chrono::milliseconds tls_handshake_limit{10'000};
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {}) : options_(options) {}

  Outcome Send(const Request& request) const;

 private:
  // The proxy variables are read once, at the client's first request, and kept
  // for the client's life: every request of a runner goes the same way.
  ProxyEnv CurrentProxyEnv() const;

  const ClientOptions options_;
  mutable Mutex proxy_mu_;
  mutable std::optional<ProxyEnv> proxy_env_ GUARDED_BY(proxy_mu_);
};

}  // namespace brindle::http

#include "net/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>

#include "net/curl_handles.h"
#include "net/proxy.h"
#include "util/strings.h"

namespace brindle::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kMaxIdleConnections = 100;
constexpr long kIdleConnectionSeconds = 90;
// An answer whose body nobody reads is still drained when it is small, so the
// connection stays reusable; beyond this size or time it is simply dropped.
constexpr std::size_t kDrainLimit = std::size_t{64} * 1024;
constexpr auto kDrainTimeout = std::chrono::seconds(2);
constexpr const char* kUserAgent = "brindle/0.1";

using curl::HeaderList;

class Url {
 public:
  Url() : handle_(curl_url()) {}
  ~Url() { curl_url_cleanup(handle_); }
  Url(const Url&) = delete;
  Url& operator=(const Url&) = delete;
  CURLU* get() const { return handle_; }

  std::string Get(CURLUPart part, unsigned flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(handle_, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
    std::string out(value);
    curl_free(value);
    return out;
  }

 private:
  CURLU* handle_;
};

// ---- small helpers ----

bool HasHeader(const Request& r, std::string_view name) {
  return std::any_of(r.headers.begin(), r.headers.end(),
                     [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

// "POST" -> "Post", the way failed exchanges are named in messages.
std::string MethodWord(std::string_view method) {
  std::string out = AsciiLower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

bool IsFollowedRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The host under a redirect target may receive Authorization only when it is the
// original host or a subdomain of it.
bool SameOrSubdomain(const std::string& host, const std::string& original) {
  if (host == original) return true;
  return host.size() > original.size() && host.ends_with(original) &&
         host[host.size() - original.size() - 1] == '.';
}

// ---- URL checks ----

struct Target {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  int port = 0;
  std::string display;  // for messages: the URL with any password masked
};

struct UrlProblem {
  FailStage stage;
  std::string cause;
};

// Splits off a scheme the way URL parsers do: letters first, then letters, digits,
// '+', '-' or '.', up to the first ':'. Returns false when the text names none.
bool HasScheme(std::string_view url, bool* starts_with_colon) {
  *starts_with_colon = false;
  for (std::size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) return false;
      continue;
    }
    if (c == ':') {
      if (i == 0) *starts_with_colon = true;
      return i > 0;
    }
    return false;
  }
  return false;
}

// The URL as messages show it: a password in it replaced by "xxxxx".
std::string Redacted(Url& u, const std::string& url) {
  if (!u.Get(CURLUPART_PASSWORD).empty() &&
      curl_url_set(u.get(), CURLUPART_PASSWORD, "xxxxx", 0) == CURLUE_OK) {
    return u.Get(CURLUPART_URL);
  }
  return url;
}

std::variant<Target, UrlProblem> CheckUrl(const std::string& url) {
  bool leading_colon = false;
  if (!HasScheme(url, &leading_colon)) {
    if (leading_colon) return UrlProblem{FailStage::kBuild, "missing protocol scheme"};
    return UrlProblem{FailStage::kSend, "unsupported protocol scheme \"\""};
  }
  Url u;
  if (u.get() == nullptr) return UrlProblem{FailStage::kBuild, curl::NoHandleCause()};
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc == CURLUE_NO_HOST) return UrlProblem{FailStage::kSend, "no Host in request URL"};
  if (rc != CURLUE_OK) return UrlProblem{FailStage::kBuild, curl_url_strerror(rc)};

  Target t;
  t.scheme = AsciiLower(u.Get(CURLUPART_SCHEME));
  if (t.scheme != "http" && t.scheme != "https") {
    return UrlProblem{FailStage::kSend, "unsupported protocol scheme \"" + t.scheme + "\""};
  }
  std::string host = u.Get(CURLUPART_HOST);
  if (host.empty()) return UrlProblem{FailStage::kSend, "no Host in request URL"};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  t.host = AsciiLower(host);
  t.port = std::atoi(u.Get(CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  t.display = Redacted(u, url);
  return t;
}

// ---- one transfer (one hop of a redirect chain) ----

struct Hop {
  std::string method;
  std::string url;
  const std::string* body;  // the request's own: a large body is never copied
  bool send_authorization = true;
};

enum class Abort {
  kNone,
  kHeaderTimeout,
  kBodyTimeout,
  kHandshakeTimeout,
  kDrained,
  kBodyTooLarge,
  kCancelled,
  kNotResent,
};

// The first allocation for a body of unknown size; it then doubles, so that a
// body near its limit is never held twice while it grows.
constexpr std::size_t kFirstBodyReserve = std::size_t{16} * 1024;

struct Transfer {
  bool read_body = false;
  std::size_t body_limit = 0;
  Clock::duration body_timeout{};
  Clock::duration handshake_limit{};
  Clock::time_point start;
  std::optional<Clock::time_point> header_deadline;
  Clock::time_point body_deadline;

  long status = 0;
  bool saw_location = false;
  std::optional<std::size_t> content_length;  // of the answer in hand, when declared
  bool encoded = false;  // a Content-Encoding other than identity: the length says little
  bool headers_done = false;
  bool final_answer = false;  // headers of an answer that is not followed further
  std::string body;
  std::size_t drained = 0;
  std::optional<Clock::time_point> handshake_start;
  bool handshake_done = false;
  bool request_sent = false;  // the request's headers (not a tunnel's CONNECT) went out
  Abort abort = Abort::kNone;
  const CancellationSignal* cancel = nullptr;

  bool Keeping() const { return final_answer && read_body; }
};

std::size_t OnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    std::size_t sp = line.find(' ');
    t->status =
        sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    t->saw_location = false;
    t->content_length.reset();
    t->encoded = false;
  } else if (line == "\r\n" || line == "\n") {
    // libcurl calls the progress check only about once a second while it
    // waits, so headers that land past the limit are judged here, not there.
    if (t->header_deadline && Clock::now() >= *t->header_deadline) {
      t->abort = Abort::kHeaderTimeout;
      return 0;
    }
    if (t->status >= 200) {  // 1xx interim answers are skipped
      t->headers_done = true;
      t->final_answer = !(IsFollowedRedirect(t->status) && t->saw_location);
      t->body_deadline =
          Clock::now() + (t->Keeping() ? t->body_timeout : Clock::duration(kDrainTimeout));
      if (t->Keeping() && t->content_length && !t->encoded) {
        // A plain body announced longer than the limit is refused before a byte
        // of it is read; one within it is held in a buffer of its exact size.
        if (*t->content_length > t->body_limit) {
          t->abort = Abort::kBodyTooLarge;
          return 0;
        }
        t->body.reserve(*t->content_length);
      }
    }
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = TrimSpace(line.substr(colon + 1));
    if (EqualsIgnoreCase(name, "location")) {
      t->saw_location = true;
    } else if (EqualsIgnoreCase(name, "content-length")) {
      std::size_t length = 0;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec == std::errc() && end == value.data() + value.size()) t->content_length = length;
    } else if (EqualsIgnoreCase(name, "content-encoding")) {
      t->encoded = !value.empty() && !EqualsIgnoreCase(value, "identity");
    }
  }
  return size * n;
}

// Appends a decoded piece of the kept body; false (nothing appended) when the
// body would pass its limit. libcurl hands over decoded bytes, so a gzip answer
// is counted, and its decoding stopped, at the limit too.
bool KeepBodyPiece(Transfer& t, const char* data, std::size_t n) {
  std::string& body = t.body;
  if (n > t.body_limit - body.size()) return false;
  const std::size_t need = body.size() + n;
  if (need > body.capacity()) {
    body.reserve(std::min(t.body_limit, std::max({need, 2 * body.capacity(), kFirstBodyReserve})));
  }
  body.append(data, n);
  return true;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->Keeping()) {
    if (!KeepBodyPiece(*t, data, size * n)) {
      t->abort = Abort::kBodyTooLarge;
      return 0;
    }
    return size * n;
  }
  t->drained += size * n;
  if (t->drained > kDrainLimit) {
    t->abort = Abort::kDrained;
    return 0;
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->cancel != nullptr && t->cancel->Raised()) {
    t->abort = Abort::kCancelled;
    return 1;
  }
  Clock::time_point now = Clock::now();
  if (t->headers_done) {
    if (now >= t->body_deadline) {
      t->abort = t->Keeping() ? Abort::kBodyTimeout : Abort::kDrained;
      return 1;
    }
    return 0;
  }
  if (t->header_deadline && now >= *t->header_deadline) {
    t->abort = Abort::kHeaderTimeout;
    return 1;
  }
  if (t->handshake_start && !t->handshake_done && now - *t->handshake_start > t->handshake_limit) {
    t->abort = Abort::kHandshakeTimeout;
    return 1;
  }
  return 0;
}

// libcurl counts the TLS handshake as part of connecting and has no limit of its
// own for it. Its debug events show where the handshake starts (the first TLS
// record) and ends (the request's headers go out); nothing else is looked at, so
// header values never leave libcurl through here.
int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (type == CURLINFO_SSL_DATA_OUT || type == CURLINFO_SSL_DATA_IN) {
    if (!t->handshake_start) t->handshake_start = Clock::now();
  } else if (type == CURLINFO_HEADER_OUT) {
    if (t->handshake_start) t->handshake_done = true;
    // Only the request line's first word is looked at: a proxy tunnel's CONNECT
    // does not carry the request, so a failure after it still sent nothing.
    if (!std::string_view(data, size).starts_with("CONNECT ")) t->request_sent = true;
  }
  return 0;
}

// libcurl sends a request again on its own when a reused connection closes
// before any byte of the answer, on a fresh connection. The server may have
// taken the first one (it closed after reading it), so the exchange fails
// instead: sending again is the caller's decision, under its own rules. A
// send that failed before any of the request went out is still retried.
int OnBeforeRequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->request_sent) return CURL_PREREQFUNC_OK;
  t->abort = Abort::kNotResent;
  return CURL_PREREQFUNC_ABORT;
}

// A failure before any of the request reached a server: it can be sent again
// without the server ever seeing it twice. A resolve or connect failure counts
// only when no earlier attempt of the same transfer went out: libcurl connects
// afresh before the resend that OnBeforeRequest then stops.
bool NothingSent(const Transfer& t) { return !t.request_sent; }

std::string CauseText(const Transfer& t, CURLcode rc, const char* errbuf) {
  switch (t.abort) {
    case Abort::kHeaderTimeout:
      return "timeout awaiting response headers";
    case Abort::kBodyTimeout:
      return "timeout reading response body";
    case Abort::kHandshakeTimeout:
      return "TLS handshake timeout";
    case Abort::kBodyTooLarge:
      return "response body exceeds the limit of " + ByteSizeText(t.body_limit);
    case Abort::kCancelled:
      return "context canceled";
    case Abort::kNotResent:
      return "connection closed before any answer";
    default:
      break;
  }
  if (errbuf[0] != '\0') return errbuf;
  return curl_easy_strerror(rc);
}

}  // namespace

ProxyEnv HttpClient::CurrentProxyEnv() const {
  MutexLock lock(proxy_mu_);
  if (!proxy_env_) proxy_env_ = ProxyEnv::FromEnvironment();
  return *proxy_env_;
}

std::string RedactedURL(const std::string& url) {
  if (url.find('@') == std::string::npos) return url;  // no user part, nothing to hide
  Url u;
  if (u.get() == nullptr ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
    return url;
  }
  return Redacted(u, url);
}

Outcome HttpClient::Send(const Request& request) const {
  // One handle per thread, shared by every client: libcurl handles must never
  // be used by two threads at once.
  CURL* const handle = curl::ThreadHandle();

  const Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (request.timeout.count() > 0) deadline = start + request.timeout;

  const std::string what = MethodWord(request.method) + " \"" + request.url + "\": ";
  auto fail = [&](FailStage stage, const std::string& cause) {
    return Failure{stage, what + cause, false};
  };

  auto checked = CheckUrl(request.url);
  if (auto* problem = std::get_if<UrlProblem>(&checked))
    return fail(problem->stage, problem->cause);
  const Target original = std::get<Target>(checked);
  // From here on messages show the URL with any password masked.
  const std::string shown = MethodWord(request.method) + " \"" + original.display + "\": ";
  auto fail_shown = [&](FailStage stage, const std::string& cause, bool unsent = false) {
    return Failure{stage, shown + cause, unsent};
  };
  if (handle == nullptr) return fail_shown(FailStage::kSend, curl::NoHandleCause());

  const ProxyEnv proxy_env = CurrentProxyEnv();
  Hop hop{request.method, request.url, request.body ? &*request.body : nullptr, true};
  Target target = original;

  for (int redirects = 0;; ++redirects) {
    auto proxy = SelectProxy(proxy_env, target.scheme, target.host, target.port);
    if (!proxy.ok()) return fail_shown(FailStage::kSend, proxy.error().message());

    HeaderList headers;
    for (const auto& [name, value] : request.headers) {
      if (!hop.send_authorization && EqualsIgnoreCase(name, "Authorization")) continue;
      // libcurl reads "Name:" as "remove this header"; "Name;" sends it empty.
      headers.Append(value.empty() ? name + ";" : std::string(name).append(": ").append(value));
    }
    // Keep libcurl from adding headers nobody asked for.
    if (!HasHeader(request, "Accept")) headers.Append("Accept:");
    if (!HasHeader(request, "Expect")) headers.Append("Expect:");
    if (hop.body && !HasHeader(request, "Content-Type")) headers.Append("Content-Type:");
    // Through a proxy libcurl would add Proxy-Connection, to the request and to a
    // tunnel's CONNECT alike.
    HeaderList proxy_headers;
    if (!proxy.value().empty()) {
      headers.Append("Proxy-Connection:");
      proxy_headers.Append("Proxy-Connection:");
    }

    CURL* c = handle;
    curl_easy_reset(c);
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.read_body = request.read_body;
    t.body_limit = request.body_limit;
    t.body_timeout = request.body_timeout;
    t.handshake_limit = options_.tls_handshake_limit;
    t.start = Clock::now();
    t.header_deadline = deadline;
    t.cancel = request.cancel;

    long connect_ms = kConnectTimeoutMs;
    if (deadline) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - t.start).count();
      // Earlier hops were answered with a redirect: no server has taken the request.
      if (left <= 0) return fail_shown(FailStage::kSend, "timeout awaiting response headers", true);
      connect_ms = std::min<long>(connect_ms, static_cast<long>(left));
    }

    curl_easy_setopt(c, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.value().c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, kMaxIdleConnections);
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_PROXYHEADER, proxy_headers.get());
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &OnDebug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &t);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &OnBeforeRequest);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);

    if (hop.body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, hop.body->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body->size()));
      if (hop.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }

    CURLcode rc = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_PROXYHEADER, nullptr);

    if (rc != CURLE_OK) {
      if (!t.headers_done)
        return fail_shown(FailStage::kSend, CauseText(t, rc, errbuf), NothingSent(t));
      // Once the headers are in, only a body the caller wants can fail the exchange.
      if (t.Keeping()) return fail_shown(FailStage::kRead, CauseText(t, rc, errbuf));
    }

    long status = t.status;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (!IsFollowedRedirect(status) || !t.saw_location) {
      Response response;
      response.status = status;
      if (request.read_body) response.body = std::move(t.body);
      return response;
    }

    char* location = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) return fail_shown(FailStage::kSend, "failed to parse Location header");
    if (redirects == kMaxRedirects) {
      return fail_shown(FailStage::kSend,
                        "stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }
    std::string next_url = location;
    auto next = CheckUrl(next_url);
    if (auto* problem = std::get_if<UrlProblem>(&next)) {
      return fail_shown(FailStage::kSend, "redirect to \"" + next_url + "\": " + problem->cause);
    }
    target = std::get<Target>(next);
    hop.url = std::move(next_url);
    if (status == 301 || status == 302 || status == 303) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body = nullptr;
    }
    hop.send_authorization = SameOrSubdomain(target.host, original.host);
  }
}

}  // namespace brindle::http

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include "docker/frame_decoder.h"
#include "docker/image_ref.h"
#include "docker/transport.h"
#include "net/curl_handles.h"
#include "net/proxy.h"
#include "util/cancellation.h"
#include "util/strings.h"

namespace brindle::docker {
namespace {

constexpr long kConnectTimeoutMs = 10'000;
// The most a raw connection's read returns: more than the frame reader asks for.
constexpr long kRawReadBytes = 2 * static_cast<long>(FrameReader::kDefaultBuffer);
// How often a blocked raw read looks at the cancellation signal.
constexpr auto kPollSlice = std::chrono::milliseconds(250);

long remainingMs(Steady::time_point deadline) {
  if (deadline == Steady::time_point::max()) return 0;
  // Rounded up: a limit is not cut short by the part of a millisecond left over.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
  return std::max<long>(1, static_cast<long>(left.count()));
}

// What the progress callback watches: the cancellation signal, and for a
// request with an idle limit the time since bytes last arrived.
struct Progress {
  const CancellationSignal* cancel = nullptr;
  std::chrono::milliseconds idle{0};
  curl_off_t received = 0;
  Steady::time_point last_arrival = Steady::now();
  bool idle_expired = false;
};

// A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, for a cancel and for an idle
// expiry alike; `idle_expired` lets RoundTrip tell them apart.
int onProgress(void* data, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* p = static_cast<Progress*>(data);
  if (p == nullptr) return 0;
  if (p->cancel != nullptr && p->cancel->Raised()) return 1;
  if (p->idle.count() > 0) {
    const Steady::time_point now = Steady::now();
    // The idle time starts when Progress is constructed, so connecting and waiting for the first
    // bytes count towards it. A changed count restarts it.
    if (dlnow != p->received) {
      p->received = dlnow;
      p->last_arrival = now;
    } else if (now - p->last_arrival >= p->idle) {
      p->idle_expired = true;
      return 1;
    }
  }
  return 0;
}

struct HeadState {
  int status = 0;
  bool done = false;  // a final (non-1xx) head has ended
  BodySink* sink = nullptr;
  std::vector<std::pair<std::string, std::string>> headers;  // of the latest head
};

// libcurl passes one complete header line per call. A status line starts a new head and clears the
// previous one's headers, so those of a 1xx answer do not reach the caller. In "HTTP/1.1 200 OK"
// the space is at index 8, and the three characters from index 9 give 200.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* head = static_cast<HeadState*>(user);
  const std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    const std::size_t sp = line.find(' ');
    head->status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    head->headers.clear();
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    head->headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                               std::string(TrimSpace(line.substr(colon + 1))));
  } else if (line == "\r\n" || line == "\n") {
    // A blank line after a 1xx status ends only an interim head; the final one is still to come.
    if (head->status >= 200) {
      head->done = true;
      head->sink->SetStatus(head->status);
    }
  }
  return size * count;
}

// Anything but the full count makes libcurl stop the transfer.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  return static_cast<BodySink*>(user)->Take(std::string_view(data, size * count)) ? size * count
                                                                                  : 0;
}

// Waits until the socket is ready for `events`; an error on deadline or cancel.
Error waitSocket(curl_socket_t sock, short events, Steady::time_point deadline,
                 const CancellationSignal* cancel) {
  for (;;) {
    if (cancel != nullptr && cancel->Raised()) return Error("context canceled");
    auto slice = kPollSlice;
    if (deadline != Steady::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
      // The remaining time is cut to whole milliseconds, so less than one millisecond left already
      // counts as expired.
      if (left.count() <= 0) return Error(ErrorCode::kTimedOut, "i/o timeout");
      // With 100 ms left the wait is 100 ms, not the full 250 ms slice. A poll that merely runs
      // out goes round the loop and checks both limits again.
      slice = std::min(slice, left);
    }
    // Without a cancel signal or deadline there is nothing to look at between waits.
    const int timeout = (cancel == nullptr && deadline == Steady::time_point::max())
                            ? -1
                            : static_cast<int>(slice.count());
#ifdef _WIN32
    WSAPOLLFD pfd{sock, events, 0};
    const int rc = WSAPoll(&pfd, 1, timeout);
#else
    pollfd pfd{sock, events, 0};
    const int rc = poll(&pfd, 1, timeout);
    if (rc < 0 && errno == EINTR) continue;
#endif
    if (rc < 0) return Error("poll failed");
    // Readiness includes a hangup or a socket error; the curl call that the caller then repeats
    // reports it.
    if (rc > 0) return Error();
  }
}

// A raw connection made with CURLOPT_CONNECT_ONLY; curl keeps TLS on it.
class CurlConnection : public Connection {
 public:
  CurlConnection(curl::Easy easy, curl_socket_t sock) : easy_(std::move(easy)), sock_(sock) {}

  Error Send(std::string_view data) override {
    // curl may accept only part of the data, so the loop drops what was sent and offers the rest.
    // The limits are looked at only when the socket would block.
    while (!data.empty()) {
      size_t sent = 0;
      const CURLcode rc = curl_easy_send(easy_.get(), data.data(), data.size(), &sent);
      if (rc == CURLE_AGAIN) {
        if (Error err = waitSocket(sock_, POLLOUT, deadline_, cancel_)) return err;
        continue;
      }
      if (rc != CURLE_OK) return Error(std::string("write: ") + curl_easy_strerror(rc));
      data.remove_prefix(sent);
    }
    return Error();
  }

  Result<std::size_t> Recv(char* buf, std::size_t n) override {
    for (;;) {
      size_t got = 0;
      // Reading comes before waiting: TLS may already hold decrypted bytes that poll on the socket
      // would not show.
      const CURLcode rc = curl_easy_recv(easy_.get(), buf, n, &got);
      if (rc == CURLE_OK) return got;
      if (rc != CURLE_AGAIN) return Error(std::string("read: ") + curl_easy_strerror(rc));
      if (Error err = waitSocket(sock_, POLLIN, deadline_, cancel_)) return err;
    }
  }

 private:
  curl::Easy easy_;
  // Borrowed from `easy_` and used only for polling; the curl handle owns the socket and closes
  // it.
  curl_socket_t sock_;
};

class CurlTransport : public Transport {
 public:
  CurlTransport(ClientSettings settings, std::string proxy)
      : settings_(std::move(settings)), proxy_(std::move(proxy)) {
    if (settings_.protocol == ClientSettings::Protocol::kUnix) {
      // The host here only completes the URL and the Host header; configure sets the socket path
      // that decides where the connection goes.
      origin_ = settings_.scheme() + "://localhost";
    } else {
      origin_ = settings_.scheme() + "://" + settings_.address;
    }
  }

  Exchange RoundTrip(const EngineRequest& request) const override {
    curl::Easy easy;
    CURL* h = easy.get();
    if (h == nullptr)
      return TransportFailure{TransportFailure::Kind::kOther, curl::NoHandleCause(), false, 0};
    char errbuf[CURL_ERROR_SIZE] = {0};
    Progress progress{request.cancel, request.idle};
    configure(h, request.target, request.deadline, &progress, errbuf);

    curl::HeaderList headers;
    bool hasContentType = false;
    for (const auto& [k, v] : request.headers) {
      // "Name;" is how libcurl is told to send a header with an empty value.
      headers.Append(v.empty() ? k + ";" : std::string(k).append(": ").append(v));
      if (EqualsIgnoreCase(k, "Content-Type")) hasContentType = true;
    }
    // A name without a value removes the header. Otherwise libcurl may announce a large body with
    // "Expect: 100-continue" and pause for the go-ahead.
    headers.Append("Expect:");
    if (request.method == "HEAD") {
      // Tells libcurl that no body follows, even when the answer's Content-Length announces one.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // A body-less POST must not claim to be a form.
      if (!hasContentType) headers.Append("Content-Type:");
    } else {
      // Replaces only the method word, so it still holds when a body is set below, although
      // CURLOPT_POSTFIELDS by itself selects POST.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
      // The explicit size lets the body contain zero bytes. libcurl does not copy the data, so the
      // request must stay unchanged until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == "POST") {
      // Without an explicit empty body libcurl would take the POST data from its read callback,
      // which is standard input by default.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    BodySink sink(request);
    HeadState head{0, false, &sink, {}};
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

    const CURLcode rc = curl_easy_perform(h);
    // An HTTP error status also arrives here as a response; only a failed transfer goes on to
    // classify.
    if (rc == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      return EngineResponse{static_cast<int>(status), sink.Release(), std::move(head.headers)};
    }
    TransportFailure failure = classify(h, rc, errbuf);
    // classify has labelled this abort as canceled. It must be relabelled before the head check
    // below, which leaves canceled failures alone.
    if (progress.idle_expired) {
      failure.kind = TransportFailure::Kind::kOther;
      failure.cause = "nothing received for " + DurationText(request.idle);
      failure.timed_out = true;
    } else if (rc == CURLE_WRITE_ERROR && head.done) {
      failure.cause = sink.Refusal();
    }
    // After a complete head, what failed is the body. An idle expiry following a 200 thus becomes
    // kBody with status 200 and `timed_out` set, while a cancel stays a cancel.
    if (head.done && failure.kind != TransportFailure::Kind::kCanceled) {
      failure.kind = TransportFailure::Kind::kBody;
      failure.status = head.status;
    }
    return failure;
  }

  Dialed Dial(Steady::time_point deadline, const CancellationSignal* cancel) const override {
    curl::Easy easy;
    CURL* h = easy.get();
    if (h == nullptr)
      return TransportFailure{TransportFailure::Kind::kOther, curl::NoHandleCause(), false, 0};
    char errbuf[CURL_ERROR_SIZE] = {0};
    Progress progress{cancel};
    configure(h, "/", deadline, &progress, errbuf);
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
    // curl_easy_recv reads at most this much at a time: at the default 16 KiB
    // every read of a fast exec's output would look short to the frame reader,
    // which pauses after a short read.
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kRawReadBytes);
    if (!proxy_.empty()) curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) return classify(h, rc, errbuf);
    curl_socket_t sock = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(h, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) {
      return TransportFailure{TransportFailure::Kind::kOther, "no socket after connect", true, 0};
    }
    // The errbuf lives on this frame only.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
    return std::unique_ptr<Connection>(new CurlConnection(std::move(easy), sock));
  }

 private:
  void configure(CURL* h, const std::string& target, Steady::time_point deadline,
                 Progress* progress, char* errbuf) const {
    curl_easy_setopt(h, CURLOPT_URL, (origin_ + target).c_str());
    // Keeps libcurl from using signals for timeouts, which would be unsafe with several threads
    // running exchanges.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Raw upgrades need HTTP/1.1, and the engine speaks nothing newer anyway.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    if (deadline != Steady::time_point::max()) {
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, remainingMs(deadline));
    }
    // libcurl leaves progress reporting off by default; without this line neither a cancel nor the
    // idle limit would be noticed during a transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, progress);
    // The proxy was decided by our own rules; libcurl must not read the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
    if (settings_.protocol == ClientSettings::Protocol::kUnix) {
      curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, settings_.address.c_str());
    }
    if (settings_.tls) {
      curl_easy_setopt(h, CURLOPT_SSLCERT, settings_.cert_file.c_str());
      curl_easy_setopt(h, CURLOPT_SSLKEY, settings_.key_file.c_str());
      curl_easy_setopt(h, CURLOPT_CAINFO, settings_.ca_file.c_str());
    }
  }

  static TransportFailure classify(CURL* h, CURLcode rc, const char* errbuf) {
    TransportFailure f;
    f.cause = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    curl_off_t connectUs = 0;
    long requestSize = 0;
    curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectUs);
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &requestSize);
    // Either measure shows that a connection existed: a recorded connect time, or request bytes
    // already sent. A timeout with both at zero becomes kConnect; one with 300 microseconds of
    // connect time becomes kOther with `connected` true. Both set `timed_out`.
    f.connected = connectUs > 0 || requestSize > 0;
    f.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      f.kind = TransportFailure::Kind::kCanceled;
      f.cause = "context canceled";
    } else if (rc == CURLE_COULDNT_CONNECT || (rc == CURLE_OPERATION_TIMEDOUT && !f.connected)) {
      f.kind = TransportFailure::Kind::kConnect;
      f.connected = false;
    } else {
      f.kind = TransportFailure::Kind::kOther;
    }
    return f;
  }

  const ClientSettings settings_;
  const std::string proxy_;  // "" for a direct connection
  std::string origin_;       // scheme and authority in front of every target
};

}  // namespace

Result<std::unique_ptr<Transport>> NewCurlTransport(const ClientSettings& settings) {
  std::string proxy;
  if (settings.protocol == ClientSettings::Protocol::kTcp) {
    const HostPort split = SplitHostPort(settings.address);
    // Proxy selection needs a concrete port, so an address without one gets the scheme's default:
    // 443 with TLS, 80 without.
    const int port =
        split.port.empty() ? (settings.tls ? 443 : 80) : std::atoi(std::string(split.port).c_str());
    Result<std::string> selected =
        http::SelectProxy(http::ProxyEnv::FromEnvironment(), settings.scheme(), split.host, port);
    if (!selected.ok()) return selected.error();
    proxy = selected.value();
  }
  return std::unique_ptr<Transport>(new CurlTransport(settings, std::move(proxy)));
}

}  // namespace brindle::docker

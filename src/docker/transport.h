// How the engine client reaches the engine: one HTTP exchange at a time, or a raw
// byte connection for the exec attach upgrade. libcurl serves unix sockets and
// TCP (with TLS); a Windows host adds the engine's named pipe.
//
// Threads: a Transport is shared by every thread of the engine client and keeps
// no mutable state; each exchange and each connection uses handles of its own. A
// Connection belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "docker/settings.h"
#include "util/error.h"

namespace brindle {
class CancellationSignal;
}

namespace brindle::docker {

// Engine deadlines are the machine's time: libcurl and the pipe enforce them.
using Steady = std::chrono::steady_clock;

// What an engine answer may make the runner hold unless the request says otherwise.
inline constexpr std::size_t kDefaultAnswerLimit = std::size_t{1} << 20;

struct EngineRequest {
  std::string method;  // "GET", "HEAD", "POST", "DELETE"
  std::string target;  // escaped path and query, base path included
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;                          // nullopt: no body
  Steady::time_point deadline = Steady::time_point::max();  // covers the whole exchange
  const CancellationSignal* cancel = nullptr;               // abandons the exchange when raised
  // The most bytes of the answer's body held; a longer body fails the exchange.
  std::size_t body_limit = kDefaultAnswerLimit;
  // A progress stream (the pull): on a success status its body is read to the
  // end and dropped, each of its lines held to body_limit instead.
  bool stream = false;
  // Fails the exchange once nothing has arrived for this long; zero: no such limit.
  std::chrono::milliseconds idle{0};
};

struct EngineResponse {
  int status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final head, as sent
  // First value of a header, by case-insensitive name.
  std::optional<std::string> Header(std::string_view name) const;
};

struct TransportFailure {
  enum class Kind {
    kConnect,   // the connection attempt was refused or timed out
    kOther,     // any other failure to reach the engine or to get its answer
    kBody,      // the answer's head arrived, reading its body failed
    kCanceled,  // the cancellation signal was raised
  };
  Kind kind = Kind::kOther;
  std::string cause;
  bool connected = false;  // a connection to the engine had been made
  int status = 0;          // kBody: the status of the head
  bool timed_out = false;  // the request's deadline or idle limit ran out
};

using Exchange = std::variant<EngineResponse, TransportFailure>;

// Collects an answer's body within its request's limits; each transport feeds
// it what arrives, so no answer is held beyond them whatever the engine sends.
class BodySink {
 public:
  explicit BodySink(const EngineRequest& request)
      : limit_(request.body_limit), stream_(request.stream) {}

  // Once the status is known: a stream's body is kept only for an error status,
  // whose message it carries.
  void SetStatus(int status) { keep_ = !stream_ || status < 200 || status >= 400; }
  // False (and nothing more taken) once the body passes its limit.
  bool Take(std::string_view data);
  // Why Take refused, naming the limit.
  std::string Refusal() const;
  std::string Release() { return std::move(body_); }

 private:
  const std::size_t limit_;
  const bool stream_;
  bool keep_ = true;
  std::string body_;
  std::size_t line_ = 0;  // bytes of the stream's current line
};

// A raw, bidirectional byte connection to the engine.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Error Send(std::string_view data) = 0;
  // Up to n bytes; 0 at the end of the stream.
  virtual Result<std::size_t> Recv(char* buf, std::size_t n) = 0;
  // Later sends and receives that would wait past `deadline`, or while `cancel`
  // is raised, fail instead ("i/o timeout", "context canceled").
  void SetLimits(Steady::time_point deadline, const CancellationSignal* cancel) {
    deadline_ = deadline;
    cancel_ = cancel;
  }

 protected:
  Steady::time_point deadline_ = Steady::time_point::max();
  const CancellationSignal* cancel_ = nullptr;
};

using Dialed = std::variant<std::unique_ptr<Connection>, TransportFailure>;

class Transport {
 public:
  virtual ~Transport() = default;
  virtual Exchange RoundTrip(const EngineRequest& request) const = 0;
  // Opens a connection for a protocol upgrade; the caller speaks HTTP/1.1 on it.
  virtual Dialed Dial(Steady::time_point deadline, const CancellationSignal* cancel) const = 0;
};

// libcurl over a unix socket or TCP (with TLS when configured). For TCP the proxy
// is chosen from the environment here, once; fails when that choice fails.
Result<std::unique_ptr<Transport>> NewCurlTransport(const ClientSettings& settings);
// The engine's named pipe; only Windows hosts have one (elsewhere an error).
Result<std::unique_ptr<Transport>> NewPipeTransport(const ClientSettings& settings);

}  // namespace brindle::docker

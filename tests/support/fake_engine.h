// A scriptable stand-in for the Docker engine on the host's local endpoint (a
// Unix socket on POSIX hosts, a named pipe \\.\pipe\... on Windows), or on
// loopback TCP behind TLS (POSIX hosts), for the answers a real engine cannot be
// made to give on demand (a refused upgrade, a stream cut mid-frame, a failing
// removal, a ping that never answers).
//
// Each connection is served on its own thread: requests are parsed (head and
// Content-Length body) and recorded, and the handler's raw bytes are written
// back. Threads: Requests() and the handler may run concurrently; the destructor
// wakes hanging answers, ends every connection and joins all threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/env.h"

namespace brindle::docker::testing {

struct FakeRequest {
  std::string method;
  std::string target;
  std::string head;  // the whole head as received
  std::string body;
};

struct FakeAnswer {
  std::string raw;     // written as is
  bool close = false;  // close the connection after writing
  bool hang = false;   // after `raw` (often nothing), hold the connection until shutdown

  // A whole answer with Content-Length.
  static FakeAnswer Http(int status, const std::string& body = "",
                         const std::string& reason = "X") {
    FakeAnswer a;
    a.raw = "HTTP/1.1 " + std::to_string(status) + " " + reason +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
            (body.empty() ? "" : "Content-Type: application/json\r\n") + "\r\n" + body;
    return a;
  }
  static FakeAnswer Json(const std::string& body) { return Http(200, body); }
  // An upgraded exec stream: the 101 head and `stream` in one write, then close.
  static FakeAnswer Upgraded(const std::string& stream) {
    FakeAnswer a;
    a.raw = "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n" + stream;
    a.close = true;
    return a;
  }
  static FakeAnswer Hang() {
    FakeAnswer a;
    a.hang = true;
    return a;
  }
};

// Whether the engine client is made as on a Windows host (named pipes, not Unix sockets).
#ifdef _WIN32
inline constexpr bool kWindowsHost = true;
// An engine endpoint that nothing listens on.
inline constexpr const char* kMissingEngine = "npipe:////./pipe/brindle-no-such-engine";
#else
inline constexpr bool kWindowsHost = false;
inline constexpr const char* kMissingEngine = "unix:///nonexistent.sock";
#endif

// One frame of the multiplexed stream.
inline std::string Frame(int stream, const std::string& payload) {
  std::string f(8, '\0');
  f[0] = static_cast<char>(stream);
  const auto n = static_cast<uint32_t>(payload.size());
  f[4] = static_cast<char>(n >> 24);
  f[5] = static_cast<char>(n >> 16);
  f[6] = static_cast<char>(n >> 8);
  f[7] = static_cast<char>(n);
  return f + payload;
}

// The engine's side of TLS: its certificate and key, and the authority its
// clients' certificates must come from.
struct TlsFiles {
  std::string cert, key, ca;
};

// One accepted connection, whatever carries it.
class EngineStream {
 public:
  virtual ~EngineStream() = default;
  // The TLS handshake where there is one; false when it failed.
  virtual bool Handshake() { return true; }
  // Up to n bytes; 0 or less at the end of the stream, on failure or once interrupted.
  virtual long Read(char* buf, std::size_t n) = 0;
  virtual long Write(const char* buf, std::size_t n) = 0;
  // Ends the connection after what was written (the client still reads it).
  virtual void Close() = 0;
  // From another thread: a blocked Read or Write returns.
  virtual void Interrupt() = 0;
};

// Where the fake engine waits for connections.
class EngineListener {
 public:
  virtual ~EngineListener() = default;
  // The next connection; nullptr once interrupted (or when accepting failed).
  virtual std::unique_ptr<EngineStream> Accept() = 0;
  // From another thread: a blocked Accept returns nullptr, now and later.
  virtual void Interrupt() = 0;
  // The DOCKER_HOST value that reaches it.
  virtual std::string host() const = 0;
  virtual int port() const { return 0; }
};

// The host's local endpoint under a fresh name: a Unix socket in a temporary
// directory, or a named pipe of a name no other engine uses.
std::unique_ptr<EngineListener> ListenLocal();
#ifdef _WIN32
// The named pipe at `address` in DOCKER_HOST's spelling ("//./pipe/docker_engine").
std::unique_ptr<EngineListener> ListenOnPipe(const std::string& address);
#else
// 127.0.0.1 on a free port, TLS only, client certificates required.
std::unique_ptr<EngineListener> ListenTls(const TlsFiles& tls);
#endif

class FakeEngine {
 public:
  using Handler = std::function<FakeAnswer(const FakeRequest&)>;

  // On the host's local endpoint (see ListenLocal).
  explicit FakeEngine(Handler handler) : FakeEngine(std::move(handler), ListenLocal()) {}
#ifndef _WIN32
  // On 127.0.0.1 (a free port), speaking TLS only.
  FakeEngine(Handler handler, const TlsFiles& tls)
      : FakeEngine(std::move(handler), ListenTls(tls)) {}
#endif
  FakeEngine(Handler handler, std::unique_ptr<EngineListener> listener);
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  std::string host() const { return listener_->host(); }
  int port() const { return listener_->port(); }
  // TLS connections whose handshake failed.
  int HandshakeFailures() const;

  std::vector<FakeRequest> Requests() const;
  // "METHOD target" of every request, in arrival order.
  std::vector<std::string> Lines() const;

 private:
  void AcceptLoop();
  void Serve(EngineStream& stream);

  Handler handler_;
  std::unique_ptr<EngineListener> listener_;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;                               // guarded by mu_
  std::vector<std::unique_ptr<EngineStream>> streams_;  // guarded by mu_
  std::vector<std::thread> workers_;   // guarded by mu_ (joined after the acceptor)
  std::vector<FakeRequest> requests_;  // guarded by mu_
  int handshake_failures_ = 0;         // guarded by mu_
};

using brindle::testing::ScopedEnv;

}  // namespace brindle::docker::testing

// A small HTTP/1.1 server on 127.0.0.1, written on plain sockets so that a
// request is seen byte for byte: the method, the request target with doubled
// slashes and %-escapes untouched, the headers in order with their original
// spelling, the raw body (a GET may carry one), and the connection it came on.
// Each request goes to the handler, whose reply says what to send: status,
// headers and body, optionally after a delay, or nothing at all until the server
// stops (a silent server), the head and half the body (a stalled one), or a
// closed connection in place of any answer (a dropped one).
//
// It serves the local job server (tools/brindle_job_server) and the tests' fake
// servers. It is not part of the brindle program.
//
// Threads: one thread accepts, one thread serves each connection; the handler is
// called on the connection's thread, for several connections at once. Every
// public member is safe from any thread while the server runs. Stop() (and the
// destructor) interrupts delays, silent replies and idle keep-alive connections,
// then joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "httpd/socket.h"
#include "util/error.h"
#include "util/mutex.h"

namespace brindle::httpd {

inline constexpr std::size_t kBodyPadding = 64;

struct Request {
  std::string method;
  std::string target;   // request target exactly as sent ("//job/fetch_job", "http://h/p")
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as spelled
  // After chunked decoding, if the request was chunked. A body of known length
  // has kBodyPadding bytes of room past its end, so a reader that reads beyond
  // it (a SIMD parser) needs no copy.
  std::string body;
  bool chunked = false;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

  // First value of a header, by case-insensitive name.
  std::optional<std::string> Header(std::string_view name) const;
  // Number of headers with that name (case-insensitive).
  std::size_t HeaderCount(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Length is added
  std::chrono::milliseconds delay{0};  // wait before answering (cut short by Stop)
  bool hang = false;                   // never answer; the connection is held until Stop
  bool stall_body = false;             // send the headers and half the body, then hold until Stop
  bool close = false;                  // close the connection after this answer
  bool drop = false;                   // close the connection at once, without answering

  static Reply Status(int status, std::string body = "");
  static Reply Redirect(int status, std::string location);
  static Reply Hang();
  static Reply Drop();
};

// Called for each request; may move the request's body out.
using Handler = std::function<Reply(Request&)>;

class Server {
 public:
  // Listens on 127.0.0.1:port (0: a free one) and starts serving at once.
  static Result<std::unique_ptr<Server>> Start(int port, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  std::size_t ConnectionCount() const;

  // Stops accepting, interrupts every connection and joins all threads. Idempotent.
  void Stop();

 private:
  explicit Server(Handler handler);
  void AcceptLoop();
  void Serve(Socket& socket, int connection);
  // Waits up to `d` (for ever when d is negative); false if the server is stopping.
  bool SleepUnlessStopped(std::chrono::milliseconds d);

  SocketLibrary library_;  // first: it outlives every socket below
  const Handler handler_;  // fixed after construction
  Socket listener_;        // set by Start; closed by Stop once the acceptor has ended
  int port_ = 0;           // set by Start
  Waker waker_;            // fired once by Stop to wake every wait

  mutable Mutex mu_;
  std::condition_variable cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::size_t connections_ GUARDED_BY(mu_) = 0;
  std::map<int, const Socket*> open_ GUARDED_BY(mu_);   // by connection number
  std::map<int, std::thread> workers_ GUARDED_BY(mu_);  // by connection number
  std::vector<int> finished_ GUARDED_BY(mu_);           // workers done serving
  std::thread acceptor_;
};

}  // namespace brindle::httpd

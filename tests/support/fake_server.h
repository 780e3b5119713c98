// A scriptable HTTP/1.1 server on 127.0.0.1 for tests and the local job server.
//
// It listens on a free port, records every request exactly as it arrived (method,
// request target with doubled slashes and %-escapes untouched, headers in order
// with their original spelling, raw body, connection number) and answers from a
// script: per method and target a reply (status, body, headers, delay, gzip, a
// redirect, or no answer at all until the server stops), one-shot replies queued
// in front of it, or a handler function. It is written on plain sockets because a
// request must be seen byte for byte (a GET may carry a body).
//
// Threads: every public member is safe to call from any thread while the server
// runs. One thread accepts, one thread serves each connection. Stop() (and the
// destructor) interrupts delays, hanging replies and idle keep-alive connections,
// then joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace brindle::testing {

struct RecordedRequest {
  std::string method;
  std::string target;   // request target exactly as sent ("//job/fetch_job", "http://h/p")
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as spelled
  std::string body;  // after chunked decoding, if the request was chunked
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
  bool gzip = false;                   // send body gzip-compressed with Content-Encoding: gzip
  bool close = false;                  // close the connection after this answer

  static Reply Status(int status, std::string body = "");
  static Reply Redirect(int status, std::string location);
  static Reply Hang();
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeServer {
 public:
  // Binds 127.0.0.1 on `port` (0: a free one) and starts serving at once.
  explicit FakeServer(int port = 0);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string url() const;

  // The standing reply for requests whose method and target match exactly.
  void On(std::string method, std::string target, Reply reply);
  // A reply used once, before the standing reply; several are used in order.
  void Once(std::string method, std::string target, Reply reply);
  // Answers requests for which nothing above is set. Default: 404, empty body.
  void OnOther(Handler handler);

  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  std::size_t ConnectionCount() const;
  void ClearRequests();
  // Stops recording requests: a long-running server keeps no history.
  void KeepNoHistory();
  // Waits until at least n requests were recorded; false on timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Stops accepting, interrupts every connection and joins all threads. Idempotent.
  void Stop();

 private:
  void AcceptLoop();
  void Serve(int fd, int connection);
  Reply Answer(const RecordedRequest& request);
  // Waits up to `d` (forever when d is negative); false if the server is stopping.
  bool SleepUnlessStopped(std::chrono::milliseconds d);

  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};  // written once by Stop to wake every poll
  int port_ = 0;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;                                                  // guarded by mu_
  std::map<std::pair<std::string, std::string>, Reply> standing_;          // mu_
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> once_;  // mu_
  Handler other_;                                                          // mu_
  std::vector<RecordedRequest> requests_;                                  // mu_
  bool keep_history_ = true;                                               // mu_
  std::size_t connections_ = 0;                                            // mu_
  std::vector<int> open_fds_;                                              // mu_
  std::map<int, std::thread> workers_;                                     // mu_, by connection
  std::vector<int> finished_;  // mu_, workers done serving

  std::thread acceptor_;
};

// gzip-compresses `data` (used by Reply::gzip, handy for tests of the decoder side).
std::string GzipCompress(std::string_view data);

}  // namespace brindle::testing

// A scriptable job server for tests, on the HTTP server of httpd/: it records
// every request exactly as it arrived (see httpd::Request) and answers from a
// script: per method and target a reply, one-shot replies queued in front of it,
// or a handler function for everything else (default: 404, empty body).
//
// Threads: every public member is safe to call from any thread while the server
// runs; handlers run on the server's connection threads. Stop() (and the
// destructor) interrupts delays, hanging replies and idle keep-alive
// connections, then joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpd/server.h"

namespace brindle::testing {

using RecordedRequest = httpd::Request;
using Reply = httpd::Reply;
using Handler = std::function<Reply(const RecordedRequest&)>;

class FakeServer {
 public:
  // Binds 127.0.0.1 on `port` (0: a free one) and starts serving at once.
  explicit FakeServer(int port = 0);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return server_->port(); }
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
  std::size_t ConnectionCount() const { return server_->ConnectionCount(); }
  void ClearRequests();
  // Stops recording requests: a long-running server keeps no history.
  void KeepNoHistory();
  // Waits until at least n requests were recorded; false on timeout.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;

  // Stops accepting, interrupts every connection and joins all threads. Idempotent.
  void Stop() { server_->Stop(); }

 private:
  Reply Answer(const RecordedRequest& request);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Reply> standing_;          // guarded by mu_
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> once_;  // guarded by mu_
  Handler other_;                                                          // guarded by mu_
  std::vector<RecordedRequest> requests_;                                  // guarded by mu_
  bool keep_history_ = true;                                               // guarded by mu_
  std::unique_ptr<httpd::Server> server_;  // last: stopped before the script goes
};

// gzip-compresses `data` (for answers with Content-Encoding: gzip).
std::string GzipCompress(std::string_view data);

}  // namespace brindle::testing

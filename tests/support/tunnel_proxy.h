// An HTTP proxy for tests that only tunnels: it answers "CONNECT host:port" by
// connecting to 127.0.0.1:port, whatever the host (tests use made-up names, so
// that the client does not bypass the proxy as it does for loopback), answers
// 200 and then passes bytes both ways until either side closes. Anything else
// gets 405. It records the target of every request.
//
// Threads: one thread accepts, one serves each connection; Targets() may be
// called from any thread. The destructor ends every connection and joins.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brindle::testing {

class TunnelProxy {
 public:
  TunnelProxy();
  ~TunnelProxy();
  TunnelProxy(const TunnelProxy&) = delete;
  TunnelProxy& operator=(const TunnelProxy&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  // "METHOD target" of every request, in arrival order.
  std::vector<std::string> Requests() const;

 private:
  void AcceptLoop();
  void Serve(int client);

  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // written once by the destructor
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::vector<std::thread> workers_;   // guarded by mu_
  std::thread acceptor_;
};

}  // namespace brindle::testing

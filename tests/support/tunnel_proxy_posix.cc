/*
 * Listens on a loopback port chosen by the system and gives each accepted connection its own
 * thread, which reads the request head, records it, and either refuses it or relays bytes.
 * Shutdown rests on the wake_ pipe: its one byte is never read, so it stays readable and ends the
 * poll of every thread. mu_ guards the request list and the worker list, and is not held during
 * network waits.
 */
#include "support/tunnel_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace brindle::testing {
namespace {

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false result instead of a SIGPIPE that would kill the test program.
bool SendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

// The caller owns the returned descriptor; -1 means no connection was made.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

TunnelProxy::TunnelProxy() {
  if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free one and getsockname reads back which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_, 16) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  // The thread starts last, once the socket and port it relies on are set.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TunnelProxy::~TunnelProxy() {
  const char byte = 1;
  (void)!::write(wake_[1], &byte, 1);
  // The acceptor is joined first so that no worker can be added after the list is taken. The
  // workers are joined without the lock, because Serve may still need mu_ to record its request.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string TunnelProxy::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> TunnelProxy::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TunnelProxy::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
    // Shutdown is tested before accept, so a waiting connection does not delay it.
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard lock(mu_);
    // Finished threads stay in the list until the destructor joins them.
    workers_.emplace_back([this, client] { Serve(client); });
  }
}

void TunnelProxy::Serve(int client) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{client, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) break;
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t sp1 = head.find(' ');
  // For "CONNECT engine.test:2376 HTTP/1.1" the spaces are at 7 and 24, so the target is the 16
  // characters from position 8.
  const std::size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) {
    ::close(client);
    return;
  }
  const std::string method = head.substr(0, sp1);
  const std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  {
    // Recording happens before the outcome is known, so refused requests are listed too.
    std::lock_guard lock(mu_);
    requests_.push_back(method + " " + target);
  }
  // The last colon is the one before the port, even in a target such as "[::1]:443".
  const std::size_t colon = target.rfind(':');
  const int upstream = method == "CONNECT" && colon != std::string::npos
                           ? ConnectLoopback(std::atoi(target.c_str() + colon + 1))
                           : -1;
  // A CONNECT without a port or with nothing listening gets 502; other methods get 405.
  if (upstream < 0) {
    const char* refusal = method == "CONNECT"
                              ? "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"
                              : "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    SendAll(client, refusal, std::char_traits<char>::length(refusal));
    ::close(client);
    return;
  }
  const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  bool open = SendAll(client, ok, sizeof ok - 1);
  // Bytes that came after the CONNECT head belong to the tunnel.
  const std::size_t rest = head.find("\r\n\r\n") + 4;
  if (open && rest < head.size()) open = SendAll(upstream, head.data() + rest, head.size() - rest);
  while (open) {
    pollfd fds[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) break;
    if (fds[2].revents != 0) break;
    for (int i = 0; i < 2 && open; ++i) {
      // A hang-up also sets revents; recv then returns zero or an error and the tunnel ends. Index
      // 1 - i is the opposite side.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      open = n > 0 && SendAll(fds[1 - i].fd, buf, static_cast<std::size_t>(n));
    }
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace brindle::testing

/*
 * Maps each operation onto POSIX calls, with a descriptor kept as a long long and -1 for none.
 * Sends, reads and waits that a signal interrupts are repeated, so callers see only real outcomes.
 * The waker is a pipe whose read end is polled beside the socket; nothing here reads its byte
 * back, so once it has fired, later waits return at once too. Descriptors are made close-on-exec,
 * or a child program would hold them open.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "httpd/socket.h"

namespace brindle::httpd {
namespace {

int Fd(long long handle) { return static_cast<int>(handle); }

// Reads errno, so call it before anything else can change it. In ListenLoopback the returned error
// is built before the listener's destructor closes the descriptor.
Error Failed(const char* what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

}  // namespace

SocketLibrary::SocketLibrary() = default;
SocketLibrary::~SocketLibrary() = default;

Socket::~Socket() { Close(); }

Socket::Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // The old handle ends up in `other`, whose destructor closes it; moving a socket onto itself
  // changes nothing.
  std::swap(handle_, other.handle_);
  return *this;
}

bool Socket::SendAll(std::string_view data) const {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, sending to a peer that has gone raises SIGPIPE, which by default ends
    // the process.
    const ssize_t n = ::send(Fd(handle_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long long Socket::Recv(char* buf, std::size_t n) const {
  ssize_t got;
  do {
    got = ::recv(Fd(handle_), buf, n, 0);
  } while (got < 0 && errno == EINTR);
  return got;
}

void Socket::Shutdown() const { ::shutdown(Fd(handle_), SHUT_RDWR); }

void Socket::Close() {
  // The handle is cleared as it is closed, so a second Close or the destructor can't close a
  // descriptor number that has since been reused.
  if (handle_ >= 0) ::close(Fd(std::exchange(handle_, -1)));
}

Waker::Waker() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    status_ = Failed("pipe");
    return;
  }
  read_ = fds[0];
  write_ = fds[1];
}

Waker::~Waker() {
  if (read_ >= 0) ::close(Fd(read_));
  if (write_ >= 0) ::close(Fd(write_));
}

void Waker::Wake() {
  const char byte = 1;
  (void)!::write(Fd(write_), &byte, 1);
}

WaitResult WaitReadable(const Socket& socket, const Waker& waker) {
  pollfd fds[2] = {{Fd(socket.handle()), POLLIN, 0}, {Fd(waker.handle()), POLLIN, 0}};
  for (;;) {
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return WaitResult::kFailed;
    // The waker is looked at first: when data and the wake-up arrive together, stopping wins. A
    // hang-up or error on the socket also counts as ready, and the next call on it reports the
    // failure.
    return fds[1].revents != 0 ? WaitResult::kWoken : WaitResult::kReady;
  }
}

Result<Socket> ListenLoopback(int port, int* bound) {
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return Failed("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  const int fd = Fd(listener.handle());
  // A server started again on the port it had (a restart in a test) must not wait
  // for its old connections to close; they count only if they have the option
  // too, and they inherit it from this socket.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Failed("bind");
  if (::listen(fd, 128) != 0) return Failed("listen");
  // For port 0 the kernel chooses the port in bind, so it has to be read back.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Failed("getsockname");
  *bound = ntohs(addr.sin_port);
  return listener;
}

Socket Accept(const Socket& listener) {
  return Socket(::accept4(Fd(listener.handle()), nullptr, nullptr, SOCK_CLOEXEC));
}

}  // namespace brindle::httpd

// Winsock. Sockets are made without the inherit flag: a test that starts a
// child process must not hand it the server's connections, or a closed
// connection would stay open in the child. The waker is a connected loopback
// pair, so that one WSAPoll waits for the socket and the waker alike.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <string>
#include <utility>

#include "httpd/socket.h"

namespace brindle::httpd {
namespace {

SOCKET Sock(long long handle) { return static_cast<SOCKET>(handle); }
// INVALID_SOCKET is an unsigned value with all bits set; it is turned into -1 explicitly so that
// Socket::valid() works the same on both hosts.
long long Handle(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<long long>(s); }

Error Failed(const char* what) {
  // The last error belongs to the calling thread and a later Winsock call may replace it, so build
  // the message right after the failure.
  return Error(std::string(what) + ": Winsock error " + std::to_string(WSAGetLastError()));
}

SOCKET NewTcpSocket() {
  return WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

void NoInherit(SOCKET s) {
  // For sockets that accept() returns: they don't come from NewTcpSocket, so the inherit flag has
  // to be cleared afterwards.
  if (s != INVALID_SOCKET) {
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  }
}

}  // namespace

SocketLibrary::SocketLibrary() {
  WSADATA data;
  // WSAStartup returns its error code directly; WSAGetLastError can't be used when it fails.
  if (const int rc = WSAStartup(MAKEWORD(2, 2), &data); rc != 0) {
    status_ = Error("WSAStartup: Winsock error " + std::to_string(rc));
  }
}

SocketLibrary::~SocketLibrary() {
  // Winsock counts starts and stops, so only a start that succeeded may be paired with a cleanup.
  if (status_.ok()) WSACleanup();
}

Socket::~Socket() { Close(); }

Socket::Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // The old handle moves to `other` and is closed with it.
  std::swap(handle_, other.handle_);
  return *this;
}

bool Socket::SendAll(std::string_view data) const {
  while (!data.empty()) {
    // send() takes an int length, so a round offers at most 1 << 30 bytes: a body of 3 GiB needs
    // at least three rounds. A short send just leaves the rest for the next round.
    const int chunk = static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30));
    const int n = ::send(Sock(handle_), data.data(), chunk, 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

long long Socket::Recv(char* buf, std::size_t n) const {
  // Capped to fit an int. Callers must expect fewer than n bytes anyway, so the cap changes
  // nothing for them.
  const int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 30));
  const int got = ::recv(Sock(handle_), buf, chunk, 0);
  return got == SOCKET_ERROR ? -1 : got;
}

void Socket::Shutdown() const { ::shutdown(Sock(handle_), SD_BOTH); }

void Socket::Close() {
  if (handle_ >= 0) ::closesocket(Sock(std::exchange(handle_, -1)));
}

Waker::Waker() {
  int port = 0;
  // Needs Winsock to be started already, which is why Server declares library_ before waker_. This
  // listener serves only to make the pair and is closed on return.
  Result<Socket> listener = ListenLoopback(0, &port);
  if (!listener.ok()) {
    status_ = listener.error();
    return;
  }
  Socket writer(Handle(NewTcpSocket()));
  if (!writer.valid()) {
    status_ = Failed("socket");
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  // The connection completes in the listener's backlog, so a single thread can connect first and
  // accept afterwards without blocking itself.
  if (::connect(Sock(writer.handle()), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    status_ = Failed("connect");
    return;
  }
  Socket reader = Accept(listener.value());
  if (!reader.valid()) {
    status_ = Failed("accept");
    return;
  }
  // Release keeps the two local sockets from closing the handles on return. On the earlier error
  // returns they do close them, and read_ and write_ stay -1.
  read_ = reader.Release();
  write_ = writer.Release();
}

Waker::~Waker() {
  if (read_ >= 0) ::closesocket(Sock(read_));
  if (write_ >= 0) ::closesocket(Sock(write_));
}

void Waker::Wake() {
  const char byte = 1;
  ::send(Sock(write_), &byte, 1, 0);
}

WaitResult WaitReadable(const Socket& socket, const Waker& waker) {
  WSAPOLLFD fds[2] = {{Sock(socket.handle()), POLLRDNORM, 0},
                      {Sock(waker.handle()), POLLRDNORM, 0}};
  if (WSAPoll(fds, 2, -1) == SOCKET_ERROR) return WaitResult::kFailed;
  // The waker takes precedence over a ready socket, so a stopping server doesn't begin more work.
  return fds[1].revents != 0 ? WaitResult::kWoken : WaitResult::kReady;
}

Result<Socket> ListenLoopback(int port, int* bound) {
  Socket listener(Handle(NewTcpSocket()));
  if (!listener.valid()) return Failed("socket");
  const SOCKET s = Sock(listener.handle());
  // Without it another program could bind the same port beside ours.
  BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  int len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Failed("bind");
  if (::listen(s, SOMAXCONN) != 0) return Failed("listen");
  // With port 0 the system picks the port in bind; this reads the choice back.
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Failed("getsockname");
  }
  *bound = ntohs(addr.sin_port);
  return listener;
}

Socket Accept(const Socket& listener) {
  const SOCKET s = ::accept(Sock(listener.handle()), nullptr, nullptr);
  NoInherit(s);
  return Socket(Handle(s));
}

}  // namespace brindle::httpd

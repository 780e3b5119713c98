// The few socket operations the HTTP server needs, behind one small interface so
// that the server itself holds no host-specific code: a loopback listener, an
// accepted connection, whole sends, reads, and a waker that cuts every wait of a
// stopping server short. socket_posix.cc implements it on POSIX sockets,
// socket_win32.cc on Winsock.
//
// Threads: a Socket belongs to one thread at a time, except Shutdown, which any
// thread may call to end another thread's wait. A Waker is safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace brindle::httpd {

// Keeps the host's socket library ready while it lives: Winsock must be started
// before the first socket call and may be stopped after the last; POSIX sockets
// need nothing. Whoever makes sockets holds one that outlives them.
class SocketLibrary {
 public:
  SocketLibrary();
  ~SocketLibrary();
  SocketLibrary(const SocketLibrary&) = delete;
  SocketLibrary& operator=(const SocketLibrary&) = delete;

  Error status() const { return status_; }  // why the library could not be started

 private:
  Error status_;
};

class Socket {
 public:
  Socket() = default;
  explicit Socket(long long handle) : handle_(handle) {}
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return handle_ >= 0; }
  long long handle() const { return handle_; }

  // Sends all of `data`; false when the peer is gone.
  bool SendAll(std::string_view data) const;
  // Reads up to n bytes: the count, 0 at the end of the stream, -1 on failure.
  long long Recv(char* buf, std::size_t n) const;
  // Ends both directions; a thread blocked on this socket wakes up.
  void Shutdown() const;
  // Closes the socket now (a listener then refuses connections).
  void Close();
  // Gives the handle up: the caller closes it.
  long long Release() { return std::exchange(handle_, -1); }

 private:
  long long handle_ = -1;  // the host's socket handle; -1 when none
};

// Something a stopping server raises once to wake every waiting thread.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  Error status() const { return status_; }  // why the waker could not be made
  void Wake();
  long long handle() const { return read_; }

 private:
  long long read_ = -1;
  long long write_ = -1;
  Error status_;
};

enum class WaitResult { kReady, kWoken, kFailed };
// Waits until `socket` is readable (or a connection is waiting on a listener)
// or the waker fired.
WaitResult WaitReadable(const Socket& socket, const Waker& waker);

// A listener on 127.0.0.1:port (0: a free port); *bound receives the port.
Result<Socket> ListenLoopback(int port, int* bound);
// The next connection waiting on a listener; an invalid socket when none came.
Socket Accept(const Socket& listener);

}  // namespace brindle::httpd

// A client connection to 127.0.0.1 on plain sockets, for tests that play a
// client no HTTP library would be: one that connects and sends nothing, sends
// its request a byte at a time, or streams headers or a body the server should
// never read. POSIX only.
//
// Threads: a connection belongs to one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace brindle::testing {

class RawConnection {
 public:
  // Starts connecting to 127.0.0.1:port; does not wait for the handshake, so a
  // server that accepts slowly cannot stall a test opening many.
  explicit RawConnection(int port);
  ~RawConnection();
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&&) = delete;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool valid() const { return fd_ >= 0; }
  // Waits up to `patience` for the handshake; false when it failed or the
  // patience ran out.
  bool WaitConnected(std::chrono::milliseconds patience = std::chrono::seconds(10)) const;

  // Sends all of `data`, waiting up to `patience` for room; false when the
  // server closed or reset the connection, or the patience ran out
  // (timed_out() then says so).
  bool Send(std::string_view data, std::chrono::milliseconds patience = std::chrono::seconds(10));
  bool timed_out() const { return timed_out_; }

  // True once the server has closed or reset the connection (an answer it sent
  // before closing may still be unread).
  bool ClosedByServer() const;

 private:
  int fd_ = -1;
  bool timed_out_ = false;
};

// How many connections to local port `port` this process holds on the
// server's side (accepted and not closed): its sockets bound to that port with
// a peer. Those the kernel queued but nobody accepted hold no descriptor.
std::size_t AcceptedConnections(int port);

// Raises this process's limit of open files to at least `n` where the hard
// limit allows, for a test that opens many connections.
void EnsureDescriptors(int n);

}  // namespace brindle::testing

// The fake engine's endpoints on POSIX hosts: a Unix socket, and loopback TCP
// behind TLS (OpenSSL).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/fake_engine.h"

namespace brindle::docker::testing {
namespace {

// Serves plain and TLS connections alike: ssl_ stays null on a plain one, and Read, Write and
// Close pick their path by it. On a TLS connection ssl_ exists only after Handshake, so Handshake
// must run before any bytes are moved.
class SocketStream : public EngineStream {
 public:
  SocketStream(int fd, SSL_CTX* tls) : fd_(fd), tls_(tls) {}
  ~SocketStream() override {
    // SSL_set_fd does not hand the descriptor over to OpenSSL, so SSL_free leaves it open and it
    // is closed separately.
    if (ssl_ != nullptr) SSL_free(ssl_);
    close(fd_);
  }
  bool Handshake() override {
    if (tls_ == nullptr) return true;
    ssl_ = SSL_new(tls_);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }
  long Read(char* buf, std::size_t n) override {
    return ssl_ != nullptr ? SSL_read(ssl_, buf, static_cast<int>(n)) : read(fd_, buf, n);
  }
  long Write(const char* buf, std::size_t n) override {
    return ssl_ != nullptr ? SSL_write(ssl_, buf, static_cast<int>(n)) : write(fd_, buf, n);
  }
  void Close() override {
    // The TLS closing alert has to go out while the socket can still send. The descriptor itself
    // stays open until the destructor.
    if (ssl_ != nullptr) SSL_shutdown(ssl_);
    shutdown(fd_, SHUT_RDWR);
  }
  // Only the socket is touched, since an SSL object must not be used by two threads at once; the
  // shutdown ends a read blocked in another thread.
  void Interrupt() override { shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_;
  SSL_CTX* tls_;  // the listener's; nullptr for plain connections
  SSL* ssl_ = nullptr;
};

class SocketListener : public EngineListener {
 public:
  ~SocketListener() override {
    close(fd_);
    // Each SSL made by SSL_new holds its own reference to the context, but a stream that has not
    // yet shaken hands has only the bare pointer, so the listener must outlive Handshake.
    if (tls_ != nullptr) SSL_CTX_free(tls_);
    if (!dir_.empty()) {
      unlink(path_.c_str());
      rmdir(dir_.c_str());
    }
  }
  std::unique_ptr<EngineStream> Accept() override {
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<SocketStream>(fd, tls_);
  }
  // A listening socket shut down makes accept fail at once.
  void Interrupt() override { shutdown(fd_, SHUT_RDWR); }
  std::string host() const override {
    return tls_ != nullptr ? "tcp://127.0.0.1:" + std::to_string(port_) : "unix://" + path_;
  }
  int port() const override { return port_; }

  int fd_ = -1;
  int port_ = 0;
  SSL_CTX* tls_ = nullptr;
  std::string dir_, path_;
};

}  // namespace

std::unique_ptr<EngineListener> ListenLocal() {
  auto listener = std::make_unique<SocketListener>();
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char dir[] = "/tmp/fake-engine-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  listener->dir_ = dir;
  listener->path_ = listener->dir_ + "/docker.sock";
  listener->fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path is 35 characters, well within sun_path, and the zeroed addr supplies the terminator.
  std::strncpy(addr.sun_path, listener->path_.c_str(), sizeof addr.sun_path - 1);
  if (bind(listener->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener->fd_, 16) != 0) {
    std::abort();
  }
  return listener;
}

std::unique_ptr<EngineListener> ListenTls(const TlsFiles& tls) {
  auto listener = std::make_unique<SocketListener>();
  listener->tls_ = SSL_CTX_new(TLS_server_method());
  if (listener->tls_ == nullptr ||
      SSL_CTX_use_certificate_file(listener->tls_, tls.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(listener->tls_, tls.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_load_verify_locations(listener->tls_, tls.ca.c_str(), nullptr) != 1) {
    std::abort();
  }
  // SSL_VERIFY_PEER alone would let in a client that sends no certificate; the second flag makes
  // SSL_accept fail for it.
  SSL_CTX_set_verify(listener->tls_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  listener->fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // sin_port is still 0, so bind picks a free port and getsockname writes it back into addr.
  if (bind(listener->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener->fd_, 16) != 0 ||
      getsockname(listener->fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  listener->port_ = ntohs(addr.sin_port);
  return listener;
}

}  // namespace brindle::docker::testing

// A scriptable stand-in for the Docker engine on a Unix socket, or on loopback
// TCP behind TLS, for the answers a real engine cannot be made to give on demand
// (a refused upgrade, a stream cut mid-frame, a failing removal, a ping that
// never answers).
//
// Each connection is served on its own thread: requests are parsed (head and
// Content-Length body) and recorded, and the handler's raw bytes are written
// back. Threads: Requests() and the handler may run concurrently; the destructor
// wakes hanging answers, closes every connection and joins all threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brindle::docker::testing {

struct FakeRequest {
  std::string method;
  std::string target;
  std::string head;  // the whole head as received
  std::string body;
};

struct FakeAnswer {
  std::string raw;     // written as is
  bool close = false;  // close the connection after writing
  bool hang = false;   // after `raw` (often nothing), hold the connection until shutdown

  // A whole answer with Content-Length.
  static FakeAnswer Http(int status, const std::string& body = "",
                         const std::string& reason = "X") {
    FakeAnswer a;
    a.raw = "HTTP/1.1 " + std::to_string(status) + " " + reason +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
            (body.empty() ? "" : "Content-Type: application/json\r\n") + "\r\n" + body;
    return a;
  }
  static FakeAnswer Json(const std::string& body) { return Http(200, body); }
  // An upgraded exec stream: the 101 head and `stream` in one write, then close.
  static FakeAnswer Upgraded(const std::string& stream) {
    FakeAnswer a;
    a.raw = "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n" + stream;
    a.close = true;
    return a;
  }
  static FakeAnswer Hang() {
    FakeAnswer a;
    a.hang = true;
    return a;
  }
};

// One frame of the multiplexed stream.
inline std::string Frame(int stream, const std::string& payload) {
  std::string f(8, '\0');
  f[0] = static_cast<char>(stream);
  const auto n = static_cast<uint32_t>(payload.size());
  f[4] = static_cast<char>(n >> 24);
  f[5] = static_cast<char>(n >> 16);
  f[6] = static_cast<char>(n >> 8);
  f[7] = static_cast<char>(n);
  return f + payload;
}

// The engine's side of TLS: its certificate and key, and the authority its
// clients' certificates must come from.
struct TlsFiles {
  std::string cert, key, ca;
};

class FakeEngine {
 public:
  using Handler = std::function<FakeAnswer(const FakeRequest&)>;

  // On 127.0.0.1 (a free port), speaking TLS only.
  FakeEngine(Handler handler, const TlsFiles& tls) : handler_(std::move(handler)) {
    tls_ = SSL_CTX_new(TLS_server_method());
    if (tls_ == nullptr ||
        SSL_CTX_use_certificate_file(tls_, tls.cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_, tls.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(tls_, tls.ca.c_str(), nullptr) != 1) {
      std::abort();
    }
    SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 16);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  explicit FakeEngine(Handler handler) : handler_(std::move(handler)) {
    char dir[] = "/tmp/fake-engine-XXXXXX";
    dir_ = mkdtemp(dir);
    path_ = dir_ + "/docker.sock";
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 16);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeEngine() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    shutdown(listen_, SHUT_RDWR);
    acceptor_.join();
    for (std::thread& t : workers_) t.join();
    close(listen_);
    for (int fd : fds_) close(fd);
    if (tls_ != nullptr) {
      SSL_CTX_free(tls_);
    } else {
      unlink(path_.c_str());
      rmdir(dir_.c_str());
    }
  }

  std::string host() const {
    return tls_ != nullptr ? "tcp://127.0.0.1:" + std::to_string(port_) : "unix://" + path_;
  }
  int port() const { return port_; }
  // TLS connections whose handshake failed.
  int HandshakeFailures() const {
    std::lock_guard<std::mutex> lock(mu_);
    return handshake_failures_;
  }

  std::vector<FakeRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // "METHOD target" of every request, in arrival order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const FakeRequest& r : Requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

 private:
  void acceptLoop() {
    for (;;) {
      const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      std::lock_guard<std::mutex> lock(mu_);
      if (fd < 0 || stopping_) {
        if (fd >= 0) close(fd);
        return;
      }
      fds_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // The connection's bytes, plain or through TLS.
  struct Stream {
    int fd;
    SSL* ssl = nullptr;
    ~Stream() {
      if (ssl != nullptr) SSL_free(ssl);
    }
    long Read(char* buf, std::size_t n) {
      return ssl != nullptr ? SSL_read(ssl, buf, static_cast<int>(n)) : read(fd, buf, n);
    }
    long Write(const char* buf, std::size_t n) {
      return ssl != nullptr ? SSL_write(ssl, buf, static_cast<int>(n)) : write(fd, buf, n);
    }
  };

  void serve(int fd) {
    Stream stream{fd};
    if (tls_ != nullptr) {
      stream.ssl = SSL_new(tls_);
      SSL_set_fd(stream.ssl, fd);
      if (SSL_accept(stream.ssl) != 1) {
        std::lock_guard<std::mutex> lock(mu_);
        ++handshake_failures_;
        return;
      }
    }
    std::string buffer;
    char chunk[65536];
    for (;;) {
      std::size_t end;
      while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = stream.Read(chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      FakeRequest req;
      req.head = buffer.substr(0, end + 4);
      buffer.erase(0, end + 4);
      const std::size_t sp1 = req.head.find(' ');
      const std::size_t sp2 = req.head.find(' ', sp1 + 1);
      req.method = req.head.substr(0, sp1);
      req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
      std::size_t length = 0;
      for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
        const std::size_t at = req.head.find(name);
        if (at != std::string::npos) length = std::stoul(req.head.substr(at + std::strlen(name)));
      }
      while (buffer.size() < length) {
        const ssize_t n = stream.Read(chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      req.body = buffer.substr(0, length);
      buffer.erase(0, length);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      const FakeAnswer answer = handler_(req);
      std::size_t off = 0;
      while (off < answer.raw.size()) {
        const ssize_t n = stream.Write(answer.raw.data() + off, answer.raw.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
      if (answer.hang) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return stopping_; });
        return;
      }
      if (answer.close) {
        if (stream.ssl != nullptr) SSL_shutdown(stream.ssl);
        shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  }

  Handler handler_;
  std::string dir_, path_;
  SSL_CTX* tls_ = nullptr;  // set for TCP with TLS
  int port_ = 0;
  int listen_ = -1;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;              // guarded by mu_
  std::vector<int> fds_;               // guarded by mu_
  std::vector<std::thread> workers_;   // guarded by mu_ (joined after the acceptor)
  std::vector<FakeRequest> requests_;  // guarded by mu_
  int handshake_failures_ = 0;         // guarded by mu_
};

// Sets an environment variable for a scope and restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

}  // namespace brindle::docker::testing

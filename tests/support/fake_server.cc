#include "support/fake_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace brindle::testing {
namespace {

[[noreturn]] void Die(const char* what) {
  std::perror(what);
  std::abort();
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads from a connection into a buffer, giving up when the peer closes or the
// server's wake pipe fires.
class Reader {
 public:
  Reader(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}

  // Makes sure buf holds at least n bytes.
  bool Need(std::size_t n) {
    while (buf.size() < n) {
      if (!More()) return false;
    }
    return true;
  }
  // Reads until `delim` occurs; returns its position.
  std::optional<std::size_t> Until(std::string_view delim, std::size_t from = 0) {
    for (;;) {
      std::size_t pos = buf.find(delim, from);
      if (pos != std::string::npos) return pos;
      if (!More()) return std::nullopt;
    }
  }

  std::string buf;

 private:
  bool More() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents != 0)) return false;
      break;
    }
    ssize_t n;
    do {
      n = ::recv(fd_, chunk_.data(), chunk_.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    buf.append(chunk_.data(), static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  int wake_fd_;
  std::vector<char> chunk_ = std::vector<char>(256 * 1024);  // large bodies in few reads
};

// Parses one request off the reader; false when the connection ends first or the
// request is malformed.
bool ReadRequest(Reader& in, RecordedRequest& req, bool& expects_continue,
                 const std::function<bool()>& send_continue) {
  auto head_end = in.Until("\r\n\r\n");
  if (!head_end) return false;
  std::string_view head(in.buf.data(), *head_end);
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));

  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    std::size_t e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    req.headers.emplace_back(std::string(h.substr(0, colon)),
                             std::string(Trim(h.substr(colon + 1))));
  }
  in.buf.erase(0, *head_end + 4);

  auto expect = req.Header("Expect");
  expects_continue = expect && EqualsIgnoreCase(*expect, "100-continue");
  if (expects_continue && !send_continue()) return false;

  auto te = req.Header("Transfer-Encoding");
  if (te && EqualsIgnoreCase(*te, "chunked")) {
    req.chunked = true;
    for (;;) {
      auto e = in.Until("\r\n");
      if (!e) return false;
      std::size_t size = std::strtoul(in.buf.substr(0, *e).c_str(), nullptr, 16);
      in.buf.erase(0, *e + 2);
      if (size == 0) {
        // Trailers, if any, end with an empty line.
        auto end = in.Until("\r\n");
        while (end && *end != 0) {
          in.buf.erase(0, *end + 2);
          end = in.Until("\r\n");
        }
        if (!end) return false;
        in.buf.erase(0, 2);
        return true;
      }
      if (!in.Need(size + 2)) return false;
      req.body.append(in.buf, 0, size);
      in.buf.erase(0, size + 2);
    }
  }
  if (auto cl = req.Header("Content-Length")) {
    std::size_t size = std::strtoull(cl->c_str(), nullptr, 10);
    // Log batches run to tens of megabytes: grow the buffer once, and hand it
    // over whole when it holds just this body.
    if (size <= (std::size_t{1} << 30)) in.buf.reserve(size);
    if (!in.Need(size)) return false;
    if (in.buf.size() == size) {
      req.body = std::move(in.buf);
      in.buf = std::string();
    } else {
      req.body.assign(in.buf, 0, size);
      in.buf.erase(0, size);
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t RecordedRequest::HeaderCount(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const auto& h) {
    return EqualsIgnoreCase(h.first, name);
  }));
}

Reply Reply::Status(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::Redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::Hang() {
  Reply r;
  r.hang = true;
  return r;
}

std::string GzipCompress(std::string_view data) {
  z_stream zs{};
  // windowBits 15 + 16 asks zlib for the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    Die("fake server: deflateInit2");
  }
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) Die("fake server: deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

FakeServer::FakeServer(int port) {
  if (::pipe2(wake_pipe_, O_CLOEXEC) != 0) Die("fake server: pipe");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) Die("fake server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Die("fake server: bind/listen");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeServer::~FakeServer() { Stop(); }

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeServer::On(std::string method, std::string target, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  standing_[{std::move(method), std::move(target)}] = std::move(reply);
}

void FakeServer::Once(std::string method, std::string target, Reply reply) {
  std::lock_guard<std::mutex> lock(mu_);
  once_[{std::move(method), std::move(target)}].push_back(std::move(reply));
}

void FakeServer::OnOther(Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  other_ = std::move(handler);
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::size_t FakeServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

std::size_t FakeServer::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

void FakeServer::ClearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

void FakeServer::KeepNoHistory() {
  std::lock_guard<std::mutex> lock(mu_);
  keep_history_ = false;
  requests_.clear();
}

bool FakeServer::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void FakeServer::Stop() {
  std::map<int, std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  char byte = 1;
  (void)!::write(wake_pipe_[1], &byte, 1);
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (auto& [connection, t] : workers) t.join();
  ::close(listen_fd_);
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
}

void FakeServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::vector<std::thread> done;  // joined outside the lock
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      // A long-running server must not pile up threads of closed connections.
      for (int finished : finished_) {
        auto it = workers_.find(finished);
        if (it != workers_.end()) {
          done.push_back(std::move(it->second));
          workers_.erase(it);
        }
      }
      finished_.clear();
      open_fds_.push_back(fd);
      int connection = static_cast<int>(++connections_);
      workers_.emplace(connection, std::thread([this, fd, connection] { Serve(fd, connection); }));
    }
    for (auto& t : done) t.join();
  }
}

bool FakeServer::SleepUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  if (d.count() < 0) {
    cv_.wait(lock, [&] { return stopping_; });
    return false;
  }
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

Reply FakeServer::Answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::pair<std::string, std::string> key{request.method, request.target};
    auto once = once_.find(key);
    if (once != once_.end() && !once->second.empty()) {
      Reply r = std::move(once->second.front());
      once->second.pop_front();
      return r;
    }
    auto standing = standing_.find(key);
    if (standing != standing_.end()) return standing->second;
    handler = other_;
  }
  if (handler) return handler(request);
  return Reply::Status(404);
}

void FakeServer::Serve(int fd, int connection) {
  Reader in(fd, wake_pipe_[0]);
  for (;;) {
    RecordedRequest req;
    req.connection = connection;
    bool expects_continue = false;
    bool ok = ReadRequest(in, req, expects_continue,
                          [&] { return SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n"); });
    if (!ok) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (keep_history_) requests_.push_back(req);
    }
    cv_.notify_all();

    Reply reply = Answer(req);
    if (reply.hang) {
      SleepUnlessStopped(std::chrono::milliseconds(-1));
      break;
    }
    if (reply.delay.count() > 0 && !SleepUnlessStopped(reply.delay)) break;

    std::string body = reply.gzip ? GzipCompress(reply.body) : reply.body;
    std::size_t send_size = reply.stall_body ? body.size() / 2 : body.size();
    std::string out =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + ReasonPhrase(reply.status) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : reply.headers) {
      out += k + ": " + v + "\r\n";
      if (EqualsIgnoreCase(k, "Content-Length")) has_length = true;
    }
    if (reply.gzip) out += "Content-Encoding: gzip\r\n";
    if (!has_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    auto conn = req.Header("Connection");
    bool close =
        reply.close || (conn && EqualsIgnoreCase(*conn, "close")) || req.version == "HTTP/1.0";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (req.method != "HEAD") out.append(body, 0, send_size);
    if (!SendAll(fd, out)) break;
    if (reply.stall_body) {
      SleepUnlessStopped(std::chrono::milliseconds(-1));
      break;
    }
    if (close) break;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    ::close(fd);
    finished_.push_back(connection);
  }
}

}  // namespace brindle::testing

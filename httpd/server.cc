/*
 * Answers HTTP/1.x requests on a loopback port, with one thread accepting and one thread per
 * connection. Each connection thread loops: it parses a request out of its own buffer, calls the
 * handler, then carries out the returned reply, which may also ask for a delay, a stall, a hang or
 * a dropped connection. The connection tables and the stop flag are shared under one mutex.
 * Stopping sets the flag first, then wakes sleepers and socket waits, and joins the threads last.
 */
#include "httpd/server.h"

#include <algorithm>
#include <cstdlib>

#include "util/http_status.h"
#include "util/strings.h"

namespace brindle::httpd {
namespace {

// What a reply's status line says after its code.
std::string_view ReasonOrStatus(int status) {
  const std::string_view phrase = HttpReasonPhrase(status);
  return phrase.empty() ? "Status" : phrase;
}

// Reads from a connection into a buffer, giving up when the peer closes or the
// server's waker fires.
class Reader {
 public:
  Reader(const Socket& socket, const Waker& waker) : socket_(socket), waker_(waker) {}

  // Makes sure buf holds at least n bytes.
  bool Need(std::size_t n) {
    while (buf.size() < n) {
      if (!More()) return false;
    }
    return true;
  }
  // Reads until `delim` occurs; returns its position.
  std::optional<std::size_t> Until(std::string_view delim, std::size_t from = 0) {
    // Each retry searches from the same position again, so a delimiter split across two reads is
    // still found.
    for (;;) {
      const std::size_t pos = buf.find(delim, from);
      if (pos != std::string::npos) return pos;
      if (!More()) return std::nullopt;
    }
  }

  // Bytes received but not yet consumed. Parsing code erases what it has used; what remains is the
  // start of the next request on the connection.
  std::string buf;

 private:
  bool More() {
    // Waiting comes before receiving so that the waker can end the wait on an idle connection.
    if (WaitReadable(socket_, waker_) != WaitResult::kReady) return false;
    const long long n = socket_.Recv(chunk_.data(), chunk_.size());
    if (n <= 0) return false;
    buf.append(chunk_.data(), static_cast<std::size_t>(n));
    return true;
  }

  const Socket& socket_;
  const Waker& waker_;
  std::vector<char> chunk_ =
      std::vector<char>(std::size_t{256} * 1024);  // large bodies in few reads
};

// Parses one request off the reader; false when the connection ends first or the
// request is malformed.
bool ReadRequest(Reader& in, Request& req, const std::function<bool()>& send_continue) {
  auto head_end = in.Until("\r\n\r\n");
  if (!head_end) return false;
  // A view into the buffer: everything needed from it must be copied into the request before the
  // erase below.
  std::string_view head(in.buf.data(), *head_end);
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4. A
  // line with a single space finds the same one twice and is rejected.
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  req.version = std::string(line.substr(sp2 + 1));

  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t e = rest.find("\r\n");
    const std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    const std::size_t colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    req.headers.emplace_back(std::string(h.substr(0, colon)),
                             std::string(TrimBlanks(h.substr(colon + 1))));
  }
  in.buf.erase(0, *head_end + 4);

  // A client sending this header may hold its body back until the interim reply arrives, so that
  // goes out before any body is read.
  const auto expect = req.Header("Expect");
  if (expect && EqualsIgnoreCase(*expect, "100-continue") && !send_continue()) return false;

  // Checked before Content-Length, so chunked framing wins when both are present.
  const auto te = req.Header("Transfer-Encoding");
  if (te && EqualsIgnoreCase(*te, "chunked")) {
    req.chunked = true;
    for (;;) {
      auto e = in.Until("\r\n");
      if (!e) return false;
      // Parsing stops at the first non-hex character, which skips chunk extensions: "1a;x" gives
      // 26, and 28 bytes are then awaited to cover the closing line end.
      const std::size_t size = std::strtoul(in.buf.substr(0, *e).c_str(), nullptr, 16);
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
    const std::size_t size = std::strtoull(cl->c_str(), nullptr, 10);
    // Log batches run to tens of megabytes: grow the buffer once, and hand it
    // over whole when it holds just this body.
    if (size <= (std::size_t{1} << 30)) in.buf.reserve(size + kBodyPadding);
    if (!in.Need(size)) return false;
    if (in.buf.size() == size) {
      req.body = std::move(in.buf);
      in.buf = std::string();
    } else {
      // The surplus already belongs to the next request, so only the body is taken out.
      req.body.assign(in.buf, 0, size);
      in.buf.erase(0, size);
    }
  }
  return true;
}

}  // namespace

// The first match wins, and a header that is present but empty differs from a missing one.
std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t Request::HeaderCount(std::string_view name) const {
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

Reply Reply::Drop() {
  Reply r;
  r.drop = true;
  return r;
}

// The accept thread starts last because it uses the listener at once. It keeps a raw pointer,
// which stays valid when the unique_ptr is moved.
Result<std::unique_ptr<Server>> Server::Start(int port, Handler handler) {
  std::unique_ptr<Server> server(new Server(std::move(handler)));
  if (Error err = server->library_.status()) return err;
  if (Error err = server->waker_.status()) return err;
  Result<Socket> listener = ListenLoopback(port, &server->port_);
  if (!listener.ok()) return listener.error();
  server->listener_ = std::move(listener).value();
  server->acceptor_ = std::thread([s = server.get()] { s->AcceptLoop(); });
  return server;
}

Server::Server(Handler handler) : handler_(std::move(handler)) {}

Server::~Server() { Stop(); }

// Counts connections accepted so far, not those open now; closing one does not lower it.
std::size_t Server::ConnectionCount() const {
  MutexLock lock(mu_);
  return connections_;
}

void Server::Stop() {
  std::map<int, std::thread> workers;
  {
    MutexLock lock(mu_);
    // A repeated call returns here, so the destructor does nothing after an explicit stop.
    if (stopping_) return;
    stopping_ = true;
    for (const auto& [connection, socket] : open_) socket->Shutdown();
  }
  cv_.notify_all();
  waker_.Wake();
  // Joined before the workers are taken, since the accept loop could otherwise still add one.
  if (acceptor_.joinable()) acceptor_.join();
  listener_.Close();  // a stopped server refuses connections
  {
    MutexLock lock(mu_);
    // Swapped out so the joins run without the lock, which each worker needs to finish.
    workers.swap(workers_);
  }
  for (auto& [connection, t] : workers) t.join();
}

void Server::AcceptLoop() {
  for (;;) {
    if (WaitReadable(listener_, waker_) != WaitResult::kReady) return;
    Socket socket = Accept(listener_);
    if (!socket.valid()) continue;
    std::vector<std::thread> done;  // joined outside the lock
    {
      MutexLock lock(mu_);
      if (stopping_) return;
      // A long-running server must not pile up threads of closed connections.
      for (int finished : finished_) {
        auto it = workers_.find(finished);
        if (it != workers_.end()) {
          done.push_back(std::move(it->second));
          workers_.erase(it);
        }
      }
      finished_.clear();
      const int connection = static_cast<int>(++connections_);
      // Started under the lock, so the map entry exists before the worker can report its number as
      // finished.
      workers_.emplace(connection, std::thread([this, connection, s = std::move(socket)]() mutable {
                         Serve(s, connection);
                       }));
    }
    for (auto& t : done) t.join();
  }
}

// Returns true only if the full time passed without a stop; a negative duration waits for the stop
// itself.
bool Server::SleepUnlessStopped(std::chrono::milliseconds d) {
  MutexLock lock(mu_);
  const auto stopping = [&] {
    mu_.AssertHeld();
    return stopping_;
  };
  if (d.count() < 0) {
    cv_.wait(lock.native(), stopping);
    return false;
  }
  return !cv_.wait_for(lock.native(), d, stopping);
}

void Server::Serve(Socket& socket, int connection) {
  {
    MutexLock lock(mu_);
    // Either this check sees the stop, or the socket is registered in time for Stop to shut it
    // down.
    if (stopping_) return;
    open_[connection] = &socket;
  }
  Reader in(socket, waker_);
  for (;;) {
    Request req;
    req.connection = connection;
    if (!ReadRequest(in, req, [&] { return socket.SendAll("HTTP/1.1 100 Continue\r\n\r\n"); })) {
      break;
    }
    const auto conn = req.Header("Connection");
    const bool client_closes =
        (conn && EqualsIgnoreCase(*conn, "close")) || req.version == "HTTP/1.0";
    const bool head = req.method == "HEAD";

    Reply reply = handler_(req);
    if (reply.hang) {
      SleepUnlessStopped(std::chrono::milliseconds(-1));
      break;
    }
    if (reply.delay.count() > 0 && !SleepUnlessStopped(reply.delay)) break;
    if (reply.drop) break;

    // A stalled 5-byte body sends 2 bytes while the default Content-Length still says 5, so the
    // client keeps waiting.
    const std::size_t send_size = reply.stall_body ? reply.body.size() / 2 : reply.body.size();
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                      std::string(ReasonOrStatus(reply.status)) + "\r\n";
    bool has_length = false;
    for (const auto& [k, v] : reply.headers) {
      out.append(k).append(": ").append(v).append("\r\n");
      // A length set by the handler is sent as it stands, even if it differs from the body.
      if (EqualsIgnoreCase(k, "Content-Length")) has_length = true;
    }
    if (!has_length) out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    const bool close = reply.close || client_closes;
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!head) out.append(reply.body, 0, send_size);
    if (!socket.SendAll(out)) break;
    if (reply.stall_body) {
      SleepUnlessStopped(std::chrono::milliseconds(-1));
      break;
    }
    if (close) break;
  }
  MutexLock lock(mu_);
  // Removed under the lock before the socket is destroyed, so Stop never follows a dangling
  // pointer.
  open_.erase(connection);
  // The thread cannot join itself; the accept loop does so at the next connection, or Stop at the
  // end.
  finished_.push_back(connection);
}

}  // namespace brindle::httpd

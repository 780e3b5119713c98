/*
 * Runs a small scripted HTTP server on threads. The accept loop gives each connection a worker,
 * which does the handshake, then reads a request, records it, calls the handler and writes the
 * answer, over and over until the stream ends or an answer closes or hangs. mu_ guards the shared
 * lists and stopping_, but is not held during the handler or stream reads and writes.
 */
#include "support/fake_engine.h"

#include <cstring>

namespace brindle::docker::testing {

FakeEngine::FakeEngine(Handler handler, std::unique_ptr<EngineListener> listener)
    : handler_(std::move(handler)), listener_(std::move(listener)) {
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FakeEngine::~FakeEngine() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (auto& stream : streams_) stream->Interrupt();
  }
  cv_.notify_all();
  listener_->Interrupt();
  // The acceptor is joined first: after that nothing adds to workers_, so the loop can walk it
  // without mu_. Holding mu_ here would deadlock with threads that still need it to finish.
  acceptor_.join();
  for (std::thread& t : workers_) t.join();
}

int FakeEngine::HandshakeFailures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handshake_failures_;
}

std::vector<FakeRequest> FakeEngine::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<std::string> FakeEngine::Lines() const {
  std::vector<std::string> out;
  for (const FakeRequest& r : Requests()) out.push_back(r.method + " " + r.target);
  return out;
}

void FakeEngine::AcceptLoop() {
  for (;;) {
    std::unique_ptr<EngineStream> stream = listener_->Accept();
    std::lock_guard<std::mutex> lock(mu_);
    // A connection accepted after stopping_ is set has missed the destructor's Interrupt() pass,
    // so it is dropped instead of getting a worker.
    if (stream == nullptr || stopping_) return;
    EngineStream& s = *stream;
    streams_.push_back(std::move(stream));
    workers_.emplace_back([this, &s] { Serve(s); });
  }
}

void FakeEngine::Serve(EngineStream& stream) {
  if (!stream.Handshake()) {
    std::lock_guard<std::mutex> lock(mu_);
    ++handshake_failures_;
    return;
  }
  std::string buffer;
  std::vector<char> chunk(65536);
  for (;;) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      const long n = stream.Read(chunk.data(), chunk.size());
      if (n <= 0) return;
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
    }
    FakeRequest req;
    req.head = buffer.substr(0, end + 4);
    // Bytes past the head stay in buffer as the start of the body or of the next request.
    buffer.erase(0, end + 4);
    const std::size_t sp1 = req.head.find(' ');
    const std::size_t sp2 = req.head.find(' ', sp1 + 1);
    req.method = req.head.substr(0, sp1);
    // For "GET /info HTTP/1.1", sp1 is 3 and sp2 is 9, giving five characters from index 4:
    // "/info".
    req.target = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    for (const char* name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
      const std::size_t at = req.head.find(name);
      if (at != std::string::npos) length = std::stoul(req.head.substr(at + std::strlen(name)));
    }
    while (buffer.size() < length) {
      const long n = stream.Read(chunk.data(), chunk.size());
      if (n <= 0) return;
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
    }
    req.body = buffer.substr(0, length);
    buffer.erase(0, length);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the handler runs, so a client that has its answer will find the request in
      // Requests().
      requests_.push_back(req);
    }
    const FakeAnswer answer = handler_(req);
    std::size_t off = 0;
    while (off < answer.raw.size()) {
      const long n = stream.Write(answer.raw.data() + off, answer.raw.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
    if (answer.hang) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_; });
      return;
    }
    if (answer.close) {
      stream.Close();
      return;
    }
  }
}

}  // namespace brindle::docker::testing

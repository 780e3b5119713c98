/*
 * Connection threads run the lambda given to httpd::Server, which records a request, wakes waiters
 * and then asks Answer for the reply. The script and the history share mu_, so tests may change
 * one or read the other while requests arrive. Failures during setup abort the process.
 */
#include "support/fake_server.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

namespace brindle::testing {
namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "fake server: %s\n", what.c_str());
  std::abort();
}

}  // namespace

std::string GzipCompress(std::string_view data) {
  z_stream zs{};
  // windowBits 15 + 16 asks zlib for the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    Die("deflateInit2");
  }
  // deflateBound covers the worst case for a single call, which lets one deflate with Z_FINISH
  // reach Z_STREAM_END without an output loop.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) Die("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

FakeServer::FakeServer(int port) {
  auto started = httpd::Server::Start(port, [this](httpd::Request& request) {
    {
      // Recording comes before answering, so a client that has its reply can count on finding its
      // request in Requests().
      std::lock_guard<std::mutex> lock(mu_);
      if (keep_history_) requests_.push_back(request);
    }
    cv_.notify_all();
    return Answer(request);
  });
  if (!started.ok()) Die(started.error().message());
  server_ = std::move(started).value();
}

FakeServer::~FakeServer() { server_->Stop(); }

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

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
  // The count is of requests currently held, so ClearRequests starts it again from 0, and after
  // KeepNoHistory a wait for n above 0 can only time out.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

Reply FakeServer::Answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::pair<std::string, std::string> key{request.method, request.target};
    auto once = once_.find(key);
    // A used-up queue stays in the map, hence the check for empty. With two Once replies and one
    // On reply for a key, four requests get first, second, standing, standing.
    if (once != once_.end() && !once->second.empty()) {
      Reply r = std::move(once->second.front());
      once->second.pop_front();
      return r;
    }
    auto standing = standing_.find(key);
    if (standing != standing_.end()) return standing->second;
    // The handler is copied under the lock and called after its release, so it may block or call
    // On and Once without deadlocking on mu_.
    handler = other_;
  }
  if (handler) return handler(request);
  return Reply::Status(404);
}

}  // namespace brindle::testing

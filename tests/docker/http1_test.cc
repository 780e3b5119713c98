// The HTTP/1.1 side used over raw connections (the Windows named pipe, the exec
// upgrade), exercised over an in-memory byte pipe.
#include "docker/http1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace brindle::docker {
namespace {

// Two connected ends of a byte stream, as a socket pair gives: what one end
// sends the other receives, and a closed end reads as the end of the stream.
class BytePipe {
 public:
  // Each end shares ownership of the pipe, so either may go first and the other can still read
  // what was queued or see the close.
  class End : public Connection {
   public:
    End(std::shared_ptr<BytePipe> pipe, int side) : pipe_(std::move(pipe)), side_(side) {}
    ~End() override { pipe_->Close(side_); }
    Error Send(std::string_view data) override { return pipe_->Put(1 - side_, data); }
    // A count of 0 tells the caller that the stream has ended; Take returns it without an error.
    Result<std::size_t> Recv(char* buf, std::size_t n) override {
      return pipe_->Take(side_, buf, n);
    }

   private:
    std::shared_ptr<BytePipe> pipe_;
    int side_;
  };

  // Both ends of a fresh pipe.
  static std::pair<std::unique_ptr<End>, std::unique_ptr<End>> Make() {
    auto pipe = std::make_shared<BytePipe>();
    return {std::make_unique<End>(pipe, 0), std::make_unique<End>(pipe, 1)};
  }

 private:
  // Appends to the receiver's inbox, which has no limit, so a send never blocks and a test may
  // write before anyone reads. It fails once either end is closed; a default Error means success.
  Error Put(int to, std::string_view data) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_[to] || closed_[1 - to]) return Error("write failed");
    inbox_[to].insert(inbox_[to].end(), data.begin(), data.end());
    cv_.notify_all();
    return Error();
  }
  // Blocks until there are bytes or the other end has closed. Bytes queued before the close are
  // still handed out first, so for a non-zero n a result of 0 means both closed and drained.
  std::size_t Take(int side, char* buf, std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !inbox_[side].empty() || closed_[1 - side]; });
    const std::size_t got = std::min(n, inbox_[side].size());
    std::copy_n(inbox_[side].begin(), got, buf);
    inbox_[side].erase(inbox_[side].begin(), inbox_[side].begin() + static_cast<long>(got));
    return got;
  }
  // The wake-up matters as much as the flag: a reader already waiting in Take on an empty inbox
  // would otherwise sleep forever.
  void Close(int side) {
    std::lock_guard<std::mutex> lock(mu_);
    closed_[side] = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // Indexed by the receiving side: End 0 sends into inbox_[1] and reads from inbox_[0].
  std::deque<char> inbox_[2];        // guarded by mu_: bytes waiting for each side
  bool closed_[2] = {false, false};  // guarded by mu_
};

// Runs one exchange against a peer that reads the request, then writes `answer`
// in pieces of `step` bytes and closes.
Exchange exchange(const EngineRequest& request, const std::string& answer, std::size_t step,
                  std::string* seen = nullptr) {
  auto [client, peer_end] = BytePipe::Make();
  // The thread takes ownership of its end so that it can close it by itself while the client is
  // still reading; `mutable` is what allows the reset below.
  std::thread peer([&, end = std::move(peer_end)]() mutable {
    std::string got;
    char buf[4096];
    // Reading stops at the blank line after the head, so a request body lands in `got` only as far
    // as it came in the same read.
    while (got.find("\r\n\r\n") == std::string::npos) {
      Result<std::size_t> n = end->Recv(buf, sizeof buf);
      if (!n.ok() || n.value() == 0) break;
      got.append(buf, n.value());
    }
    if (seen != nullptr) *seen = got;
    // An empty answer skips this loop, and the client sees a close with no bytes at all.
    for (std::size_t off = 0; off < answer.size(); off += step) {
      // An Error that tests true is a failure: the client has closed its end, and the rest of the
      // answer has no reader.
      if (end->Send(std::string_view(answer).substr(off, step))) break;
    }
    end.reset();  // closes
  });
  Exchange ex = Http1RoundTrip(*client, request, "localhost");
  // The thread uses `answer` and `seen` by reference, so it must end before this function returns.
  // The join also lets the caller read *seen without a lock.
  peer.join();
  return ex;
}

TEST(Http1Test, BodiesByLengthChunksOrClose) {
  struct Case {
    const char* name;
    std::string method, answer;
    int status;
    std::string body;
  };
  // Chunk sizes are hexadecimal: "A;x=y" announces 10 bytes with an extension to ignore, so 3 + 10
  // bytes make the 13 of the body, and the trailer "T: v" stays out of it. The HEAD answer names a
  // length of 2 but sends nothing; waiting for those bytes would end in a failure.
  const std::vector<Case> cases = {
      {"content length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"chunked", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\nA;x=y\r\n0123456789\r\n0\r\nT: v\r\n\r\n",
       200, "abc0123456789"},
      {"until close", "GET", "HTTP/1.1 200 OK\r\n\r\nstream of progress", 200,
       "stream of progress"},
      {"head has no body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", 200, ""},
      {"interim answer skipped", "POST",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 NF\r\nContent-Length: 2\r\n\r\n{}", 404, "{}"},
  };
  for (const Case& c : cases) {
    // One byte at a time splits every CRLF, chunk size and header between reads; 4096 delivers
    // each answer in a single send. The result must not depend on which.
    for (std::size_t step : {std::size_t{1}, std::size_t{4096}}) {
      EngineRequest r;
      r.method = c.method;
      r.target = "/v1.47/x";
      Exchange ex = exchange(r, c.answer, step);
      // The streamed message is evaluated only when the assertion fails, so std::get does not
      // throw on a good answer.
      ASSERT_TRUE(std::holds_alternative<EngineResponse>(ex))
          << c.name << " " << std::get<TransportFailure>(ex).cause;
      EXPECT_EQ(std::get<EngineResponse>(ex).status, c.status) << c.name;
      EXPECT_EQ(std::get<EngineResponse>(ex).body, c.body) << c.name << " step " << step;
    }
  }
}

TEST(Http1Test, RequestBytesAndBrokenAnswers) {
  EngineRequest r;
  r.method = "POST";
  r.target = "/v1.47/containers/create";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = "{}";
  std::string seen;
  exchange(r, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", 64, &seen);
  // The bytes are compared exactly: Host comes first, then the caller's headers, then Connection
  // and a Content-Length computed from the body.
  EXPECT_EQ(seen,
            "POST /v1.47/containers/create HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
            "application/json\r\n"
            "Connection: close\r\nContent-Length: 2\r\n\r\n{}");

  struct Case {
    const char* name;
    std::string answer;
    TransportFailure::Kind kind;
    std::string cause;
  };
  // The kind tells how far the answer got. Without a valid head it is kOther; once the head is
  // read, a body that stops early is kBody, such as 3 of 9 promised bytes or 2 of a 5-byte chunk.
  const std::vector<Case> cases = {
      {"closed before answering", "", TransportFailure::Kind::kOther, "EOF"},
      {"garbage", "SSH-2.0-OpenSSH\r\n\r\n", TransportFailure::Kind::kOther,
       "malformed HTTP response \"SSH-2.0-OpenSSH\""},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc",
       TransportFailure::Kind::kBody, "unexpected EOF"},
      {"cut chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       TransportFailure::Kind::kBody, "unexpected EOF"},
  };
  r.body.reset();
  r.method = "GET";
  for (const Case& c : cases) {
    Exchange ex = exchange(r, c.answer, 7);
    ASSERT_TRUE(std::holds_alternative<TransportFailure>(ex)) << c.name;
    EXPECT_EQ(std::get<TransportFailure>(ex).kind, c.kind) << c.name;
    EXPECT_EQ(std::get<TransportFailure>(ex).cause, c.cause) << c.name;
  }
}

TEST(Http1Test, ReadHeadLeavesWhatFollowsTheHead) {
  auto [conn, peer] = BytePipe::Make();
  using namespace std::string_literals;
  // The s suffix keeps the zero bytes; built from a plain literal, the string would stop at the
  // first one. After the head comes one stream frame: an 8-byte header, with stream 1 and length
  // 2, then "hi".
  const std::string wire = "HTTP/1.1 101 UPGRADED\r\nUpgrade: tcp\r\n\r\n\x01\0\0\0\0\0\0\x02hi"s;
  // The whole wire text is queued before anyone reads, so this test needs no second thread.
  ASSERT_FALSE(peer->Send(wire));
  std::string buffer;
  // The peer is still open here, so ReadHead has to return at the blank line; waiting for the end
  // of the stream would hang the test.
  Result<ResponseHead> head = ReadHead(*conn, buffer);
  peer.reset();
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head.value().status, 101);
  // The header was sent as "Upgrade", so this lookup also checks that case is ignored.
  EXPECT_EQ(head.value().Header("upgrade").value_or(""), "tcp");
  // What was read past the head belongs to the upgraded stream. It must stay in the buffer, or the
  // first frame would be lost.
  EXPECT_EQ(buffer, wire.substr(wire.find("\r\n\r\n") + 4));
}

TEST(Http1Test, HttpDatesAsSecondsSinceTheEpoch) {
  // The valid dates cover the epoch itself, a leap day in a year divisible by 400, and a value
  // past the signed 32-bit limit of 2147483647. "ovD" is refused although it occurs inside
  // "NovDec", so a month search must match at a whole name. Epoch 0 stays distinct from nullopt,
  // which means no date.
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Tue, 15 Dec 2026 03:23:39 GMT", 1797305019},
      {"Sat, 31 Dec 2099 23:59:59 GMT", 4102444799},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 ovD 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(ParseHttpDate(text), seconds) << text;
}

}  // namespace
}  // namespace brindle::docker

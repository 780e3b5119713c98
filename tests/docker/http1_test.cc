// The HTTP/1.1 side used over raw connections (the Windows named pipe, the exec
// upgrade), exercised over a socket pair.
#include "docker/http1.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace brindle::docker {
namespace {

class SocketConnection : public Connection {
 public:
  explicit SocketConnection(int fd) : fd_(fd) {}
  ~SocketConnection() override { close(fd_); }
  Error Send(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = write(fd_, data.data(), data.size());
      if (n <= 0) return Error("write failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Error();
  }
  Result<std::size_t> Recv(char* buf, std::size_t n) override {
    const ssize_t got = read(fd_, buf, n);
    if (got < 0) return Error("read failed");
    return static_cast<std::size_t>(got);
  }

 private:
  int fd_;
};

// Runs one exchange against a peer that reads the request, then writes `answer`
// in pieces of `step` bytes and closes.
Exchange exchange(const EngineRequest& request, const std::string& answer, std::size_t step,
                  std::string* seen = nullptr) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread peer([&, fd = fds[1]] {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    if (seen != nullptr) *seen = got;
    for (std::size_t off = 0; off < answer.size(); off += step) {
      if (write(fd, answer.data() + off, std::min(step, answer.size() - off)) < 0) break;
    }
    close(fd);
  });
  SocketConnection conn(fds[0]);
  Exchange ex = Http1RoundTrip(conn, request, "localhost");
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
    for (std::size_t step : {std::size_t{1}, std::size_t{4096}}) {
      EngineRequest r;
      r.method = c.method;
      r.target = "/v1.47/x";
      Exchange ex = exchange(r, c.answer, step);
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
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  using namespace std::string_literals;
  const std::string wire = "HTTP/1.1 101 UPGRADED\r\nUpgrade: tcp\r\n\r\n\x01\0\0\0\0\0\0\x02hi"s;
  ASSERT_EQ(write(fds[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
  SocketConnection conn(fds[0]);
  std::string buffer;
  Result<ResponseHead> head = ReadHead(conn, buffer);
  close(fds[1]);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head.value().status, 101);
  EXPECT_EQ(head.value().Header("upgrade").value_or(""), "tcp");
  EXPECT_EQ(buffer, wire.substr(wire.find("\r\n\r\n") + 4));
}

}  // namespace
}  // namespace brindle::docker

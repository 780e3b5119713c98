/*
 * Drives JobServerClient against a fake HTTP server and checks what goes over the wire, what lands
 * in the settings store and what is printed; further tests pin the default time limits, the runner
 * ID layout and what the register command does without random bytes. The fixture joins one client
 * to a store, a server and a console capture, so a test scripts the replies, calls the client,
 * then reads back Requests(), the store and config.yaml. Tests that need other limits build a
 * second client over the same http_ and config_. The register command test forks, so it stays off
 * the fixture and uses a bare listening socket.
 */
#include "server/server_api.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cmd/commands.h"
#include "platform/host.h"
#include "server_test_util.h"
#include "support/fake_server.h"
#include "support/run_binary.h"

namespace brindle {
namespace {

using testing::ConsoleCapture;
using testing::FakeServer;
using testing::ReadFile;
using testing::RecordedRequest;
using testing::Reply;
using testing::TempDir;
using testing::TestConfig;

// Fixed, so that expected bodies can be spelled out. It has the version 4 form that RunnerIDTest
// checks: 4 opens the third group and 9 the fourth.
constexpr char kRunnerID[] = "3f2b8c1e-5d4a-4e7b-9c0d-1a2b3c4d5e6f";

// The expected body holds the machine's own host name, so it is looked up at run time. A failed
// lookup marks the test as failed and yields an empty string, as there is no value to read.
std::string HostNameNow() {
  Result<std::string> name = platform::HostName();
  EXPECT_TRUE(name.ok());
  return name.ok() ? name.value() : "";
}

// Checks the parts every request body shares: sent whole with its length.
void ExpectWholeBody(const RecordedRequest& r) {
  // The length is compared as text, so a body of no bytes would have to be announced as "0".
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
}

// GoogleTest builds a new fixture for each test, so a token stored by one is not seen by the next.
// Members are built in the order declared and destroyed in reverse: config_ needs the path of
// dir_, and client_ is given http_ and config_, so it has to stay last.
class ServerApiTest : public ::testing::Test {
 protected:
  TempDir dir_;
  TestConfig config_{dir_.path()};
  FakeServer server_;
  ConsoleCapture console_;
  http::HttpClient http_;
  JobServerClient client_{http_, config_};
};

// Registering and unregistering take the same arguments (server URL, token, runner ID) and fail in
// the same ways, so the failure tests run over both through a member pointer.
struct IdentityExchange {
  const char* path;
  Error (JobServerClient::*call)(const std::string&, const std::string&, const std::string&);
};
// The order counts: the first test matches entry i with the i-th request it recorded, and it
// registers before it unregisters.
const IdentityExchange kIdentityExchanges[] = {
    {"/runner/register_runner", &JobServerClient::registerRunner},
    {"/runner/unregister_runner", &JobServerClient::unregisterRunner}};

TEST_F(ServerApiTest, RegisterThenUnregisterSendExactRequestsAndStoreTheOutcome) {
  // The reply body is not JSON, which shows that a 200 alone makes the exchange succeed.
  server_.On("POST", "/runner/register_runner", Reply::Status(200, "ignored"));
  server_.On("POST", "/runner/unregister_runner", Reply::Status(200));
  // Compared byte for byte, so the order of the keys (hostname, then id) and the lack of spaces
  // are part of the check. Both exchanges must send this same body.
  const std::string body = R"({"hostname":")" + HostNameNow() + R"(","id":")" + kRunnerID + "\"}";

  // An Error is true when something failed, so ASSERT_FALSE means success here.
  ASSERT_FALSE(client_.registerRunner(server_.url(), "reg-token", kRunnerID));
  EXPECT_EQ(console_.out(), "Runner registered successfully\n");
  EXPECT_EQ(config_.getString("token"), "reg-token");
  EXPECT_EQ(config_.getString("server-url"), server_.url());
  EXPECT_EQ(config_.getString("runnerid"), kRunnerID);
  // The file is read as well as the store, since a value set only in memory would pass the
  // getString checks and be lost when the program ends.
  const std::string saved = ReadFile(dir_.Join("config.yaml"));
  EXPECT_NE(saved.find(std::string("runnerid: ") + kRunnerID), std::string::npos) << saved;
  EXPECT_NE(saved.find("token: reg-token"), std::string::npos) << saved;

  ASSERT_FALSE(client_.unregisterRunner(server_.url(), "reg-token", kRunnerID));
  // The capture keeps growing, so the first message is still in front of the second.
  EXPECT_EQ(console_.out(), "Runner registered successfully\nRunner unregistered successfully\n");
  // Unregistering leaves the keys in the file with empty values, as in token: "", and does not
  // remove them.
  for (const char* key : {"token", "runnerid", "server-url"}) {
    EXPECT_EQ(config_.getString(key), "") << key;
    EXPECT_NE(ReadFile(dir_.Join("config.yaml")).find(std::string(key) + ": \"\""),
              std::string::npos)
        << key;
  }

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const RecordedRequest& r = requests[i];
    SCOPED_TRACE(kIdentityExchanges[i].path);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, kIdentityExchanges[i].path);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    // Counted as well as read, so that a header sent twice is noticed.
    EXPECT_EQ(r.HeaderCount("Content-Type"), 1u);
    EXPECT_EQ(r.Header("Authorization"), "Bearer reg-token");
    ExpectWholeBody(r);
  }
}

// 201 and 204 are successes in HTTP terms, yet here they are errors like the rest. Neither
// exchange may print or store anything when it fails.
TEST_F(ServerApiTest, IdentityExchangesAcceptOnly200) {
  for (const IdentityExchange& ex : kIdentityExchanges) {
    for (int status : {201, 204, 401, 404, 500}) {
      // Once answers a single request, so each pass of the loop meets its own status.
      server_.Once("POST", ex.path, Reply::Status(status, R"({"error":"no"})"));
      const Error err = (client_.*ex.call)(server_.url(), "t", kRunnerID);
      EXPECT_EQ(err.message(), "server returned non-OK status: " + std::to_string(status))
          << ex.path;
    }
  }
  EXPECT_EQ(console_.out(), "");
  EXPECT_EQ(config_.getString("server-url"), "");
  // No file at all: the failed unregister calls have not written their empty values either.
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("config.yaml")));
}

TEST_F(ServerApiTest, IdentityExchangeFailuresCarryTheirStep) {
  // A server that was started and stopped leaves a port on which nothing listens, so connecting is
  // refused. The URL has to be read before Stop.
  FakeServer stopped;
  const std::string refused = stopped.url();
  stopped.Stop();
  struct Case {
    std::string url;
    std::string prefix;
  };
  // The prefix tells two stages apart: a URL that cannot be parsed fails while the request is
  // created, any other trouble when it is sent.
  const std::vector<Case> cases = {
      {refused, "failed to send request: "},
      {"", "failed to send request: "},               // no scheme: fails when sent
      {"127.0.0.1:1", "failed to send request: "},    // no scheme either
      {"http://[::1", "failed to create request: "},  // cannot be parsed
      {"://host/", "failed to create request: "},     // cannot be parsed
  };
  for (const IdentityExchange& ex : kIdentityExchanges) {
    for (const Case& c : cases) {
      const Error err = (client_.*ex.call)(c.url, "t", kRunnerID);
      ASSERT_TRUE(err) << c.url;
      // rfind with position 0 can match only at the very start, so this is a "starts with" test.
      EXPECT_EQ(err.message().rfind(c.prefix, 0), 0u) << c.url << " -> " << err.message();
      EXPECT_GT(err.message().size(), c.prefix.size()) << "the cause is missing";
    }
  }
  EXPECT_EQ(console_.out(), "");
}

// libcurl holds the limit in real time, so the test gives a short one; the
// program's own values are pinned below.
TEST_F(ServerApiTest, RegisterGivesUpOnASilentServerWithinItsLimit) {
  server_.On("POST", "/runner/register_runner", Reply::Hang());
  TimeLimits limits;
  // Only this limit is shortened; the others keep their defaults.
  limits.register_exchange = std::chrono::milliseconds(300);
  JobServerClient client(http_, config_, limits);
  const auto start = std::chrono::steady_clock::now();
  const Error err = client.registerRunner(server_.url(), "t", kRunnerID);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(err.message().rfind("failed to send request: ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("timeout"), std::string::npos) << err.message();
  // The lower bound shows that the call waited for its limit and did not fail for some quicker
  // reason. The upper one is loose, to allow for a slow machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(300));
  EXPECT_LT(elapsed, std::chrono::seconds(60));
  EXPECT_EQ(config_.getString("server-url"), "");
}

TEST(TimeLimitsTest, TheProgramsValues) {
  using std::chrono::seconds;
  // Default-constructed on purpose: tests that set limits of their own would not notice a changed
  // default.
  const TimeLimits limits;
  EXPECT_EQ(limits.default_fetch_interval, seconds(5));
  EXPECT_EQ(limits.tick_period, seconds(1));
  EXPECT_EQ(limits.register_exchange, seconds(10));
  EXPECT_EQ(limits.fetch, seconds(30));
  EXPECT_EQ(limits.log_post, seconds(30));
  EXPECT_EQ(limits.body_read, seconds(60));
  EXPECT_EQ(limits.tls_handshake, seconds(10));
  EXPECT_EQ(limits.output_grace, seconds(5));
  EXPECT_EQ(limits.container_pause, seconds(2));
  EXPECT_EQ(limits.engine_ping, seconds(2));
  EXPECT_EQ(limits.engine_start_wait, seconds(5));
  EXPECT_EQ(limits.status_patience, seconds(5));
}

TEST_F(ServerApiTest, FetchSendsRunnerStatusAndDecodesTheJob) {
  server_.On("GET", "/job/fetch_job",
             Reply::Status(200, R"({"id":"exec-42","image":"python:3.12-slim",)"
                                R"("dependency":["requests","numpy==2.1.0"],)"
                                R"("env_vars":{"MODE":"test"},"script":"print(\"hello\")\n"})"));
  // Fetching takes the token from the store and not as an argument, so no registration is needed
  // first.
  config_.set("token", "fetch-token");
  const Result<Job> job = client_.FetchJob(kRunnerID, server_.url());
  ASSERT_TRUE(job.ok()) << job.error().message();
  EXPECT_EQ(job.value().ID, "exec-42");
  EXPECT_EQ(job.value().Image, "python:3.12-slim");
  EXPECT_EQ(job.value().Dependency, (std::vector<std::string>{"requests", "numpy==2.1.0"}));
  EXPECT_EQ(job.value().Env_vars, (std::map<std::string, std::string>{{"MODE", "test"}}));
  // The raw string above holds the JSON escapes as written; the decoder turns them into real
  // quotes and a real line end.
  EXPECT_EQ(job.value().Script, "print(\"hello\")\n");

  // The token is read from the store at every call.
  config_.set("token", "");
  ASSERT_TRUE(client_.FetchJob(kRunnerID, server_.url()).ok());

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/job/fetch_job");
  // The runner ID travels as a JSON body even though this is a GET, and no Content-Type goes with
  // it.
  EXPECT_EQ(r.body, std::string(R"({"id":")") + kRunnerID + "\"}");
  EXPECT_EQ(r.Header("Authorization"), "Bearer fetch-token");
  EXPECT_EQ(r.HeaderCount("Content-Type"), 0u);
  ExpectWholeBody(r);
  // An empty token still sends the scheme word (the recorder trims the trailing blank).
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer");
  EXPECT_EQ(console_.out(), "");
}

// Only 200 leads to decoding. A 404 means that no job is waiting, even if its body looks like one,
// and other statuses are reported by number. The body null decodes to an empty job, not to an
// error.
TEST_F(ServerApiTest, FetchJudgesTheAnswer) {
  struct Case {
    Reply reply;
    std::string error;  // empty: a job, no error
  };
  const std::vector<Case> cases = {
      {Reply::Status(404, R"({"id":"exec-1","script":"x"})"), "No Jobs available."},
      {Reply::Status(201, R"({"id":"exec-1"})"), "unexpected status code: 201"},
      {Reply::Status(204), "unexpected status code: 204"},
      {Reply::Status(401), "unexpected status code: 401"},
      {Reply::Status(500, "oops"), "unexpected status code: 500"},
      {Reply::Status(200, "null"), ""},
  };
  for (const Case& c : cases) {
    server_.Once("GET", "/job/fetch_job", c.reply);
    const Result<Job> job = client_.FetchJob(kRunnerID, server_.url());
    if (c.error.empty()) {
      ASSERT_TRUE(job.ok()) << job.error().message();
      EXPECT_EQ(job.value().ID, "");
      // The list is optional, so a missing one can be told from an empty one.
      EXPECT_FALSE(job.value().Dependency.has_value());
    } else {
      ASSERT_FALSE(job.ok()) << c.reply.status;
      EXPECT_EQ(job.error().message(), c.error);
    }
  }
  // Decoder errors come through unchanged; their wording is the decoder's own.
  for (const char* body : {"", R"({"id":"e","env_vars":{"A":1}})"}) {
    server_.Once("GET", "/job/fetch_job", Reply::Status(200, body));
    const Result<Job> job = client_.FetchJob(kRunnerID, server_.url());
    ASSERT_FALSE(job.ok()) << body;
    EXPECT_FALSE(job.error().message().empty());
  }
  EXPECT_EQ(console_.out(), "");
}

// A fetch answer past the runner's limit on what it holds fails that fetch,
// naming the limit, whatever the answer claims or inflates to; the next fetch
// is unaffected. (The program's limit is 256 MiB; bench/fetch_limit.sh shows
// the runner never holds such an answer whole.)
TEST_F(ServerApiTest, AFetchAnswerPastTheLimitFailsThatFetch) {
  SizeLimits sizes;
  sizes.job_fetch = 64 * 1024;
  const JobServerClient limited(http_, config_, TimeLimits{}, sizes);
  // Eight MiB of zeros shrink to roughly 8 KiB, far below the 64 KiB limit, so this answer passes
  // the limit only once it is inflated.
  Reply bomb = Reply::Status(200, testing::GzipCompress(std::string(std::size_t{8} << 20, '\0')));
  bomb.headers = {{"Content-Encoding", "gzip"}};
  // Chunk sizes are hexadecimal: the first chunk has 0x10000 = 65536 bytes, exactly the limit, and
  // the second adds one byte to go past it.
  Reply chunked = Reply::Status(200, "10000\r\n" + std::string(0x10000, ' ') + "\r\n1\r\n \r\n0\r\n\r\n");
  chunked.headers = {{"Transfer-Encoding", "chunked"}};
  for (const Reply& reply : {bomb, chunked}) {
    server_.Once("GET", "/job/fetch_job", reply);
    const Result<Job> job = limited.FetchJob(kRunnerID, server_.url());
    ASSERT_FALSE(job.ok());
    EXPECT_EQ(job.error().message(), "Get \"" + server_.url() +
                                         "/job/fetch_job\": response body exceeds the limit of 64 KiB");
  }
  // Asked of the same client, to show that a refused answer leaves nothing behind that spoils the
  // next one.
  server_.Once("GET", "/job/fetch_job", Reply::Status(200, R"({"id":"after"})"));
  const Result<Job> next = limited.FetchJob(kRunnerID, server_.url());
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_EQ(next.value().ID, "after");
}

// The path is appended to the server URL as it stands, so a URL ending in a slash gives a double
// one: "/base/" and "/runner/register_runner" make "/base//runner/register_runner".
TEST_F(ServerApiTest, ServerURLIsUsedAsGiven) {
  server_.On("GET", "//job/fetch_job", Reply::Status(200, "null"));
  server_.On("POST", "/base//runner/register_runner", Reply::Status(401));
  EXPECT_TRUE(client_.FetchJob(kRunnerID, server_.url() + "/").ok());
  EXPECT_EQ(client_.registerRunner(server_.url() + "/base/", "t", kRunnerID).message(),
            "server returned non-OK status: 401");
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "//job/fetch_job");
  EXPECT_EQ(requests[1].target, "/base//runner/register_runner");
}

TEST(RunnerIDTest, VersionAndVariantBitsAndLayout) {
  // All zeros shows which bits are forced on, all ones which are forced off: byte 6 becomes 40 or
  // 4f, byte 8 becomes 80 or bf. The counting bytes show that the order is kept, with 06 turning
  // into 46 and 08 into 88.
  unsigned char zeros[16] = {};
  unsigned char ones[16];
  std::fill(std::begin(ones), std::end(ones), 0xFF);
  unsigned char counting[16];
  for (int i = 0; i < 16; ++i) counting[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(FormatRunnerID(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(FormatRunnerID(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(FormatRunnerID(counting), "00010203-0405-4607-8809-0a0b0c0d0e0f");

  const Result<std::string> a = NewRunnerID();
  const Result<std::string> b = NewRunnerID();
  ASSERT_TRUE(a.ok() && b.ok());
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(a.value(), v4)) << a.value();
  EXPECT_NE(a.value(), b.value());
}

TEST(RunnerIDTest, RandomSourceFailureIsAnError) {
  SetRandomSourceForTesting([](unsigned char*, std::size_t) { return Error("no entropy"); });
  const Result<std::string> id = NewRunnerID();
  // Put back before the first ASSERT, which would return from the test and leave the failing
  // source in place for later tests.
  SetRandomSourceForTesting(nullptr);
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.error().message().find("no entropy"), std::string::npos);
  EXPECT_TRUE(NewRunnerID().ok());
}

#ifdef _WIN32
// Named like the test in the other branch, so it is listed as skipped on Windows and not simply
// absent.
TEST(RegisterCommandTest, RandomSourceFailureEndsTheProcessBeforeSending) {
  GTEST_SKIP() << "a death test on Windows re-runs the test in a fresh process, which would "
                  "make its own listener and folder: nothing sent cannot be observed from here";
}
#else
// A listening socket with no thread behind it. A death test forks, and forking
// while another thread runs (a fake server's accept loop) can leave the child
// stuck on a lock that thread held; a connection made to this socket simply
// waits in its backlog until we look.
class IdleListener {
 public:
  IdleListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, so the kernel picks a free one and getsockname reads it back.
    // The chain stops at the first call that fails.
    const bool ok = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
                    ::listen(fd_, 8) == 0 &&
                    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    EXPECT_TRUE(ok) << "cannot listen on loopback";
    port_ = ntohs(addr.sin_port);
  }
  ~IdleListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  IdleListener(const IdleListener&) = delete;
  IdleListener& operator=(const IdleListener&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A listening socket becomes readable when a connection waits to be accepted. The zero timeout
  // makes this a look and not a wait.
  bool HasPendingConnection() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Without a sound runner ID the command must stop before anything is sent or stored.
TEST(RegisterCommandTest, RandomSourceFailureEndsTheProcessBeforeSending) {
  IdleListener server;
  TempDir dir;
  TestConfig config(dir.path());
  // Undoes the failing random source however the test is left.
  struct Restore {
    ~Restore() { SetRandomSourceForTesting(nullptr); }
  } restore;
  cmd::Invocation invocation(config);  // starts no thread, so forking stays safe
  invocation.serverURL = server.url();
  SetRandomSourceForTesting([](unsigned char*, std::size_t) { return Error("no entropy"); });
  // The child is forked from this process, so a request it made would reach `server`.
  EXPECT_EXIT(cmd::RunRegister(invocation, "tok"), ::testing::ExitedWithCode(1), "no entropy");
  EXPECT_FALSE(server.HasPendingConnection());
  EXPECT_FALSE(std::filesystem::exists(dir.Join("config.yaml")));
}
#endif

}  // namespace
}  // namespace brindle

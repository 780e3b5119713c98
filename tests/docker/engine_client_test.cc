// The engine client against a fake engine on a Unix socket: ping rules, error
// texts, versioned paths, and the exec attach upgrade.
#include "docker/engine_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "docker/clean_logs.h"
#include "docker/docker.h"
#include "docker/readiness.h"
#include "support/fake_engine.h"
#include "support/run_binary.h"
#include "util/console.h"

namespace brindle::docker {
namespace {

using testing::FakeAnswer;
using testing::FakeEngine;
using testing::FakeRequest;
using testing::Frame;
using testing::ScopedEnv;

// An empty version is passed on to MakeSettings as it is; requests then go out under /v1.47, as
// ExecAttachUpgrade checks. Limits left out keep the defaults of EngineLimits, so tests about time
// or size pass their own.
std::shared_ptr<EngineClient> clientFor(const std::string& host, const std::string& version = "",
                                        EngineLimits limits = {}) {
  Result<ClientSettings> settings = MakeSettings(host, version, "", testing::kWindowsHost);
  EXPECT_TRUE(settings.ok());
  Result<std::shared_ptr<EngineClient>> client = EngineClient::Make(settings.value(), limits);
  EXPECT_TRUE(client.ok());
  return client.value();
}

// Captures the console while alive.
class ConsoleCapture {
 public:
  // The sink holds a pointer to this object, so the destructor has to take it out before the
  // members go. A second capture may only start after the first has ended, which is why the tests
  // give each one its own block.
  ConsoleCapture() {
    console::SetSinkForTesting([this](int, std::string_view text) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += text;
    });
  }
  ~ConsoleCapture() { console::SetSinkForTesting(nullptr); }
  // Takes the same lock as the sink, since text may be written from another thread. Masking puts
  // TS where the time stood, so tests can compare whole lines.
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return brindle::testing::MaskTimestamps(text_);
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Runs a table of HEAD and GET answers through Ping and compares both the requests sent and the
// resulting error. The request list matters as much as the error: it shows when the first answer
// was enough and when the client had to ask again.
TEST(EnginePingTest, HeadThenGetRules) {
  struct Case {
    const char* name;
    // A case that expects no GET leaves this answer empty; a GET sent all the same shows up in the
    // request list.
    FakeAnswer head, get;
    std::vector<std::string> requests;
    std::string error;  // "" when the engine counts as running
  };
  // The blanks around the text are deliberate: the expected error has them trimmed.
  const std::string notFoundJson = R"({"message":"  page not found "})";
  // A HEAD answered with 200 or 500 settles the matter. After 302, 400, 404, 405 or a dropped
  // connection the GET decides, and there even a 301 counts as running. An error text comes from
  // the JSON message if there is one, else from the trimmed body, and with an empty body from the
  // status and the URL.
  const std::vector<Case> cases = {
      {"head 200", FakeAnswer::Http(200), {}, {"HEAD /_ping"}, ""},
      {"head 405 then get 200",
       FakeAnswer::Http(405),
       FakeAnswer::Http(200, "OK"),
       {"HEAD /_ping", "GET /_ping"},
       ""},
      {"head 302 is not decisive",
       FakeAnswer::Http(302),
       FakeAnswer::Http(301),
       {"HEAD /_ping", "GET /_ping"},
       ""},
      {"head 500 decides",
       FakeAnswer::Http(500),
       {},
       {"HEAD /_ping"},
       "request returned Internal Server Error for API route and version "
       "http://%2F*%2Fdocker.sock/_ping, check if "
       "the server supports the requested API version"},
      {"get error with json message",
       FakeAnswer::Http(404),
       FakeAnswer::Http(404, notFoundJson),
       {"HEAD /_ping", "GET /_ping"},
       "Error response from daemon: page not found"},
      {"get error with plain body",
       FakeAnswer::Http(400),
       FakeAnswer::Http(503, "\n engine busy \n"),
       {"HEAD /_ping", "GET /_ping"},
       "Error response from daemon: engine busy"},
      {"connection closed after head",
       FakeAnswer{"", true, false},
       FakeAnswer::Http(200),
       {"HEAD /_ping", "GET /_ping"},
       ""},
  };
  for (const Case& c : cases) {
    // A new engine for every case, so Lines() holds the requests of this case alone.
    FakeEngine engine([&](const FakeRequest& r) { return r.method == "HEAD" ? c.head : c.get; });
    Error err = clientFor(engine.host())->Ping(std::chrono::seconds(30));
    EXPECT_EQ(engine.Lines(), c.requests) << c.name;
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      // The socket's temporary directory stands where the star is.
      const std::string& m = err.message();
      // The star splits the expected text into a fixed start and a fixed end, compared separately.
      // A text without a star must match in full.
      const std::size_t star = c.error.find('*');
      if (star == std::string::npos) {
        EXPECT_EQ(m, c.error) << c.name;
      } else {
        EXPECT_EQ(m.substr(0, star), c.error.substr(0, star)) << c.name;
#ifndef _WIN32  // a pipe's name stands there, not the socket's path
        // The length check comes first because it keeps the start position passed to substr from
        // wrapping below zero. The tail is c.error.size() - star - 1 characters long, which is
        // everything after the star.
        EXPECT_TRUE(m.size() > c.error.size() &&
                    m.substr(m.size() - (c.error.size() - star - 1)) == c.error.substr(star + 1))
            << c.name << ": " << m;
#endif
      }
    }
  }
}

TEST(EnginePingTest, UnreachableOrSilentEngineCountsAsNotRunning) {
  using std::chrono::milliseconds;
  {
    ConsoleCapture console;
    EXPECT_FALSE(isDockerRunning(*clientFor(testing::kMissingEngine), milliseconds(2000)));
#ifdef _WIN32
    // A missing pipe is named with the system's own reason, which differs by Windows version.
    EXPECT_EQ(console.Text().rfind("TS Docker is not running: error during connect: open "
                                   "//./pipe/brindle-no-such-engine: ",
                                   0),
              0u)
        << console.Text();
#else
    EXPECT_EQ(console.Text(), std::string("TS Docker is not running: Cannot connect to the Docker "
                                          "daemon at ") +
                                  testing::kMissingEngine + ". Is the docker daemon running?\n");
#endif
  }
  {
    // The environment's settings are checked when the one client is made.
    ScopedEnv host("DOCKER_HOST", "nonsense");
    Result<std::shared_ptr<EngineClient>> client = NewClientFromEnv();
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().message(), "unable to parse docker host `nonsense`");
  }
  {
    // Accepts, never answers: the limit covers the whole exchange. libcurl
    // measures it in real time, so the test gives a short one.
    FakeEngine engine([](const FakeRequest&) { return FakeAnswer::Hang(); });
    ConsoleCapture console;
    const auto start = Steady::now();
    EXPECT_FALSE(isDockerRunning(*clientFor(engine.host()), milliseconds(300)));
    // libcurl counts whole milliseconds on a clock of its own: it may end the
    // exchange a millisecond or so early.
    EXPECT_GE(Steady::now() - start, milliseconds(290));
    EXPECT_LT(Steady::now() - start, std::chrono::seconds(20));
    // What ran out, and the whole limit, not what was left of it for the fallback.
    EXPECT_EQ(console.Text(), "TS Docker is not running: no answer to the ping within 300ms\n");
    // The limit is spent: no GET follows the HEAD.
    EXPECT_EQ(engine.Lines(), std::vector<std::string>{"HEAD /_ping"});
  }
  {
    FakeEngine engine([](const FakeRequest&) { return FakeAnswer::Http(200); });
    ConsoleCapture console;
    const SteadyClock clock;
    EnsureDockerIsRunning(*clientFor(engine.host()), clock);
    EXPECT_EQ(console.Text(), "TS Docker is already running.\n");
  }
}

TEST(EngineClientTest, VersionedRequestsAndTheirErrors) {
  std::atomic<int> status{200};
  std::string body = R"({"Id":"c0ffee"})";
  FakeEngine engine([&](const FakeRequest&) { return FakeAnswer::Http(status, body); });
  auto client = clientFor(engine.host(), "v1.45");

  EXPECT_FALSE(client->ImageInspect("python:3", nullptr));
  Result<std::string> id = client->ContainerCreate(
      {"python:3", {"tail"}, {"A=1"}, {"/tmp/s.py:/script.py"}, {}}, nullptr);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id.value(), "c0ffee");
  EXPECT_FALSE(client->ContainerStop("c0ffee"));
  EXPECT_FALSE(client->ContainerRemove("c0ffee"));
  Result<ImageReference> ref =
      ParseImageReference("reg:5000/team/app@sha256:" + std::string(64, 'b'));
  ASSERT_TRUE(ref.ok());
  EXPECT_FALSE(client->ImagePull(ref.value(), nullptr).request);

  const std::vector<FakeRequest> requests = engine.Requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(engine.Lines(),
            (std::vector<std::string>{
                "GET /v1.45/images/python:3/json",
                "POST /v1.45/containers/create",
                "POST /v1.45/containers/c0ffee/stop?t=0",
                "DELETE /v1.45/containers/c0ffee?force=1",
                "POST /v1.45/images/create?fromImage=reg%3A5000%2Fteam%2Fapp&tag=sha256%3A" +
                    std::string(64, 'b'),
            }));
  EXPECT_EQ(
      requests[1].body,
      R"({"Cmd":["tail"],"Env":["A=1"],"HostConfig":{"Binds":["/tmp/s.py:/script.py"]},"Image":"python:3"})");
  EXPECT_NE(requests[1].head.find("Content-Type: application/json\r\n"), std::string::npos);
  // The named pipe's own HTTP writer puts a blank after the colon of an empty value.
  EXPECT_TRUE(requests[4].head.find("\r\nX-Registry-Auth:\r\n") != std::string::npos ||
              (testing::kWindowsHost &&
               requests[4].head.find("\r\nX-Registry-Auth: \r\n") != std::string::npos))
      << requests[4].head;
  EXPECT_EQ(requests[2].head.find("Content-Type"), std::string::npos)
      << "a body-less POST claims no type";

  status = 404;
  body = R"({"message":"No such image: python:3"})";
  Error err = client->ImageInspect("python:3", nullptr);
  EXPECT_EQ(err.code(), ErrorCode::kNotFound);
  EXPECT_EQ(err.message(), "Error response from daemon: No such image: python:3");
  body = "";
  EXPECT_EQ(
      client->ContainerStart("c0ffee").message(),
      "request returned Not Found for API route and version http://" +
          EscapeQuery(engine.host().substr(engine.host().find("://") + 3)) +
          "/v1.45/containers/c0ffee/start, check if the server supports the requested API version");
  status = 500;
  EXPECT_EQ(client->ImageInspect("python:3", nullptr).code(), ErrorCode::kGeneric)
      << "only a 404 means the image is missing";
  status = 409;
  body = "conflict: removal in progress\n";
  EXPECT_EQ(client->ContainerRemove("c0ffee").message(),
            "Error response from daemon: conflict: removal in progress");
}

// The variable answer steers the engine: the value "404" makes it refuse the upgrade, and other
// content is sent as the raw stream after the upgrade.
TEST(EngineClientTest, ExecAttachUpgrade) {
  std::string answer;
  FakeEngine engine([&](const FakeRequest&) {
    if (answer == "404") return FakeAnswer::Http(404, R"({"message":"No such exec instance: e1"})");
    return FakeAnswer::Upgraded(answer);
  });
  auto client = clientFor(engine.host());

  // The head and the first frame arrive in one write.
  answer = Frame(1, "hello\n") + Frame(2, "warn\n");
  Result<std::unique_ptr<ExecAttachment>> attached = client->ExecStartAttached("e1", nullptr);
  ASSERT_TRUE(attached.ok()) << attached.error().message();
  // Frames of stream 1 and stream 2 end up in one text in order of arrival, with their headers
  // removed.
  Result<std::string> text = cleanDockerLogs(*attached.value());
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(text.value(), "hello\nwarn\n");
  const FakeRequest start = engine.Requests().back();
  EXPECT_EQ(start.method + " " + start.target, "POST /v1.47/exec/e1/start");
  EXPECT_NE(start.head.find("\r\nConnection: Upgrade\r\n"), std::string::npos);
  EXPECT_NE(start.head.find("\r\nUpgrade: tcp\r\n"), std::string::npos);
  EXPECT_EQ(start.body, R"({"Detach":false,"Tty":false})");

  // Cut in the middle of a frame.
  answer = Frame(1, "complete\n") + Frame(1, "cut short").substr(0, 12);
  attached = client->ExecStartAttached("e1", nullptr);
  ASSERT_TRUE(attached.ok());
  // The second frame is cut to 12 bytes: its 8-byte header announces the 9 bytes of "cut short",
  // but only 4 follow. The result is an error even though the first frame came through whole.
  text = cleanDockerLogs(*attached.value());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().message(), "unexpected EOF");

  answer = "404";
  attached = client->ExecStartAttached("e1", nullptr);
  ASSERT_FALSE(attached.ok());
  // For a refused upgrade the text gives only the status; the JSON message in the body is not
  // quoted.
  EXPECT_EQ(attached.error().message(), "unable to upgrade to tcp, received 404");
}

// Engine requests other than attach and wait are limited as a whole, and a pull
// by the silence of its progress stream (small limits here; libcurl keeps them
// in real time).
TEST(EngineClientTest, SilentEngineRunsIntoTheRequestLimits) {
  using std::chrono::milliseconds;
  const std::string pullHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // While false, a pull gets no answer at all. Once true, it gets the head and one progress
  // message, then silence, so the two stages of a pull can be tested apart.
  std::atomic<bool> pullStarts{false};
  FakeEngine engine([&](const FakeRequest& r) {
    if (r.target.find("/images/create") != std::string::npos && pullStarts) {
      FakeAnswer a = FakeAnswer::Hang();
      // The chunk size is hexadecimal: 12 means 18 bytes, the 17 characters of the JSON object
      // plus its newline. Change both together.
      a.raw = pullHead + "12\r\n{\"status\":\"Pull\"}\n\r\n";
      return a;
    }
    return FakeAnswer::Hang();
  });
  // The limits are, in order, the whole request, the silence within a pull, and the size of an
  // answer. The two times differ so that the error text shows which one ran out.
  auto client = clientFor(engine.host(), "", {milliseconds(200), milliseconds(300), 1 << 20});
  const std::string noAnswer = "error during connect: no answer within 200ms";
  const ContainerConfig config{"python:3", {"tail"}, {}, {}, {}};
  struct Case {
    const char* name;
    std::function<Error()> call;
  };
  // Create and exec create return a Result, so their lambdas take the error out of it; that way
  // one loop can check all six calls.
  const Case cases[] = {
      {"inspect", [&] { return client->ImageInspect("python:3", nullptr); }},
      {"create", [&] { return client->ContainerCreate(config, nullptr).error(); }},
      {"start", [&] { return client->ContainerStart("c1"); }},
      {"stop", [&] { return client->ContainerStop("c1"); }},
      {"remove", [&] { return client->ContainerRemove("c1"); }},
      {"exec create", [&] { return client->ExecCreate("c1", {"python"}, nullptr).error(); }},
  };
  for (const Case& c : cases) {
    const auto start = Steady::now();
    EXPECT_EQ(c.call().message(), noAnswer) << c.name;
    EXPECT_LT(Steady::now() - start, std::chrono::seconds(20)) << c.name;
  }

  Result<ImageReference> ref = ParseImageReference("python:3");
  ASSERT_TRUE(ref.ok());
  EngineClient::PullOutcome pull = client->ImagePull(ref.value(), nullptr);
  // No head arrived, so the failure belongs to the request. In the second pull the head did
  // arrive: request stays empty and the same text appears in read.
  EXPECT_EQ(pull.request.message(), "nothing received for 300ms");
  pullStarts = true;
  pull = client->ImagePull(ref.value(), nullptr);
  EXPECT_FALSE(pull.request) << pull.request.message();
  EXPECT_EQ(pull.read.message(), "nothing received for 300ms");
}

// Wait and attach are not cut short by the request limit: a container may run
// for hours.
TEST(EngineClientTest, WaitAndAttachOutlastTheRequestLimit) {
  using std::chrono::milliseconds;
  // Both answers are held back for 700 ms, seven times the 100 ms limits given to the client
  // below, so a limit applied to either call would end it first.
  FakeEngine engine([&](const FakeRequest& r) {
    std::this_thread::sleep_for(milliseconds(700));
    if (r.target.find("/wait") != std::string::npos) {
      return FakeAnswer::Json(R"({"StatusCode":0})");
    }
    return FakeAnswer::Upgraded(Frame(1, "late\n"));
  });
  auto client = clientFor(engine.host(), "", {milliseconds(100), milliseconds(100), 1 << 20});
  EXPECT_FALSE(client->ContainerWait("c1", nullptr));
  Result<std::unique_ptr<ExecAttachment>> attached = client->ExecStartAttached("e1", nullptr);
  ASSERT_TRUE(attached.ok()) << attached.error().message();
  Result<std::string> text = cleanDockerLogs(*attached.value());
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(text.value(), "late\n");
}

// Answers read whole hold at most the answer limit, errors included; a pull's
// progress stream is read to its end without being held, each message within
// the limit.
TEST(EngineClientTest, AnswersAreHeldOnlyUpToTheirLimit) {
  // The limit is exact: big is one byte over it, while a progress line of 1023 characters plus its
  // newline is 1024 bytes and still passes.
  constexpr std::size_t kLimit = 1024;
  const std::string big(kLimit + 1, 'x');
  std::string line(kLimit - 1, 'p');
  line += '\n';
  std::string progress;
  for (int i = 0; i < 64; ++i) progress += line;  // 64 times the limit, in lines within it
  std::map<std::string, FakeAnswer> answers;
  FakeEngine engine([&](const FakeRequest& r) {
    // The key is the target without its version: in /v1.47/containers/create the search from
    // position 1 finds the second slash, leaving /containers/create. A target not in the map gets
    // a small valid answer with an Id.
    const std::string key = r.target.substr(r.target.find('/', 1));
    return answers.count(key) ? answers.at(key) : FakeAnswer::Json(R"({"Id":"c1"})");
  });
  auto client =
      clientFor(engine.host(), "", {std::chrono::seconds(20), std::chrono::seconds(20), kLimit});
  const std::string tooLarge =
      "error reading response body: answer body exceeds the limit of 1 KiB";

  // Three ways to be too large: a successful body, an error body, and a well-formed JSON answer
  // whose Id is too long. All must give the same text instead of a shortened result.
  answers["/images/python:3/json"] = FakeAnswer::Json(big);
  answers["/containers/create"] = FakeAnswer::Http(500, big);
  answers["/containers/c1/exec"] = FakeAnswer::Json(R"({"Id":")" + big + "\"}");
  EXPECT_EQ(client->ImageInspect("python:3", nullptr).message(), tooLarge);
  const ContainerConfig config{"python:3", {"tail"}, {}, {}, {}};
  EXPECT_EQ(client->ContainerCreate(config, nullptr).error().message(), tooLarge);
  EXPECT_EQ(client->ExecCreate("c1", {"python"}, nullptr).error().message(), tooLarge);
  EXPECT_FALSE(client->ContainerStart("c1")) << "the engine is still usable";

  Result<ImageReference> ref = ParseImageReference("python:3");
  ASSERT_TRUE(ref.ok());
  // The query is part of the key, so this must match what the client builds from python:3, with
  // the name in fromImage and 3 in tag.
  const std::string pullTarget = "/images/create?fromImage=python&tag=3";
  answers[pullTarget] = FakeAnswer::Json(progress);
  EngineClient::PullOutcome pull = client->ImagePull(ref.value(), nullptr);
  EXPECT_FALSE(pull.request) << pull.request.message();
  EXPECT_FALSE(pull.read) << pull.read.message();
  answers[pullTarget] = FakeAnswer::Json(progress + big);
  // The 64 good lines are followed by 1025 characters without a newline. The status was fine, so
  // the error shows up in read and not in request.
  pull = client->ImagePull(ref.value(), nullptr);
  EXPECT_EQ(pull.read.message(), "progress message exceeds the limit of 1 KiB");
  // With an error status the body is an answer read whole, not a progress stream, so the answer
  // limit applies and the error is in request.
  answers[pullTarget] = FakeAnswer::Http(500, big);
  pull = client->ImagePull(ref.value(), nullptr);
  EXPECT_EQ(pull.request.message(), tooLarge);
}

}  // namespace
}  // namespace brindle::docker

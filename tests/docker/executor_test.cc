// The executor's paths against a fake engine: the normal order of requests and
// log entries, every early end, and the clean-up failures a real engine will not
// produce on demand.
#include "docker/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "docker/status_queue.h"
#include "executor_support.h"
#include "support/fake_clock.h"
#include "support/fake_engine.h"
#include "support/run_binary.h"
#include "util/cancellation.h"
#include "util/console.h"

namespace brindle::docker {
namespace {

using testing::FakeAnswer;
using testing::FakeEngine;
using testing::FakeRequest;
using testing::Frame;
using testing::RecordingReport;
using Strings = std::vector<std::string>;

// A healthy engine whose answers can be replaced per "METHOD path-prefix".
class ScriptedEngine {
 public:
  // The handler runs on the engine's own threads and reads this object's maps, so those are
  // declared ahead of `engine_` and exist before the first request. The client is made in the body
  // because it needs the host that `engine_` picked for itself.
  ScriptedEngine() : engine_([this](const FakeRequest& r) { return answer(r); }) {
    Result<ClientSettings> settings = MakeSettings(engine_.host(), "", "", testing::kWindowsHost);
    client_ = EngineClient::Make(settings.value()).value();
  }

  // Replaces the built-in answer for each request whose "METHOD target" line starts with `key`,
  // until the object goes; the same key given again takes the newer answer. An overridden exec
  // creation skips the counter in `answer`, so it uses up no exec number.
  void Override(std::string key, FakeAnswer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    overrides_[std::move(key)] = std::move(answer);
  }
  // The output of the n-th exec (1-based), as raw stream bytes.
  void ExecOutput(int n, std::string stream) {
    // The number is the order of creation, because `answer` hands out the ids e1, e2 and so on.
    // For a job with two dependencies, 1 and 2 are the pip installs and 3 is the script.
    std::lock_guard<std::mutex> lock(mu_);
    outputs_[n] = std::move(stream);
  }

  // Runs the job; the pause after the removal is on `clock`.
  Strings Run(const DockerJob& job, const Clock& clock, Clock::Duration pause) {
    RecordingReport report;
    Run(job, report, clock, pause);
    return report.Entries();
  }
  // The other `Run` overloads all end here, so the check on the temporary directory covers every
  // run, the early failures included. Nothing triggers `cancel`: a run ends by itself or through
  // an answer of the engine.
  void Run(const DockerJob& job, ExecutionReport& report, const Clock& clock,
           Clock::Duration pause) {
    CancellationSignal cancel;
    ExecutorOptions options;
    options.pause = pause;
    options.temp_dir = temp_.path();
    runDockerJob(job, *client_, cancel, report, options, clock);
    EXPECT_TRUE(std::filesystem::is_empty(temp_.path())) << "the script file is left behind";
  }
  // With a zero pause the real clock costs the test no waiting time.
  Strings Run(const DockerJob& job) { return Run(job, clock_, Clock::Duration::zero()); }
  void Run(const DockerJob& job, ExecutionReport& report) {
    Run(job, report, clock_, Clock::Duration::zero());
  }

  Strings Lines() const { return engine_.Lines(); }
  std::vector<FakeRequest> Requests() const { return engine_.Requests(); }

 private:
  // Picks the answer for one request. Overrides come first, so a test can break any single step
  // while the rest stays healthy. The lock is held throughout because requests on different
  // connections, such as the wait and the stop, can arrive at the same time.
  FakeAnswer answer(const FakeRequest& r) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string line = r.method + " " + r.target;
    // The map is walked in key order and the first matching prefix wins. If one key is a prefix of
    // another, the shorter one sorts first and hides the longer.
    for (const auto& [key, a] : overrides_) {
      if (line.rfind(key, 0) == 0) return a;
    }
    // Only the creation of an exec has both the containers prefix and "/exec" in its target; the
    // start of an exec lives under /v1.47/exec/ and falls to the next branch.
    if (r.method == "POST" && r.target.find("/exec") != std::string::npos &&
        r.target.rfind("/v1.47/containers/", 0) == 0) {
      return FakeAnswer::Http(201, R"({"Id":"e)" + std::to_string(++execs_) + R"("})");
    }
    if (r.target.rfind("/v1.47/exec/e", 0) == 0) {
      // "/v1.47/exec/e" is 13 characters long, so for "/v1.47/exec/e2/start" the rest is
      // "2/start", and `stoi` stops at the slash and gives 2.
      const int n = std::stoi(r.target.substr(13));
      // An exec without a set output gets an empty string from the map: the upgrade succeeds and
      // the stream ends at once.
      return FakeAnswer::Upgraded(outputs_[n]);
    }
    if (r.target == "/v1.47/containers/create") return FakeAnswer::Http(201, R"({"Id":"c1"})");
    if (r.target.find("/wait") != std::string::npos)
      return FakeAnswer::Http(200, R"({"StatusCode":0})");
    if (r.target.rfind("/v1.47/images/create", 0) == 0)
      return FakeAnswer::Http(200, R"({"status":"done"})");
    // An image inspect ends here, so by default the image counts as present and no pull is made.
    // The start, the stop and the removal of the container fall through to the 204 below.
    if (r.method == "GET") return FakeAnswer::Http(200, "{}");
    return FakeAnswer::Http(204);
  }

  brindle::testing::TempDir temp_;
  const SteadyClock clock_;
  std::mutex mu_;
  std::map<std::string, FakeAnswer> overrides_;  // guarded by mu_
  std::map<int, std::string> outputs_;           // guarded by mu_
  int execs_ = 0;                                // guarded by mu_
  FakeEngine engine_;  // last: its threads stop before the state above goes
  // Declared after `engine_`, so this reference to the client is released before the engine shuts
  // down.
  std::shared_ptr<EngineClient> client_;
};

// Without `deps` the script's exec is the first one, e1; each dependency puts one pip exec before
// it. The single variable A=1 is what the create request is later checked for.
DockerJob job(std::string image = "img:1", Strings deps = {}) {
  return DockerJob{"exec-1", std::move(image), std::move(deps),
                   std::map<std::string, std::string>{{"A", "1"}}, "print('hi')\n"};
}

// The job runs on a second thread because it blocks on the fake clock until this thread moves the
// time. The removal must already be the last request while the job waits, which shows that the
// pause comes after it and not before.
TEST(DockerExecutorTest, PausesAfterRemovingTheContainer) {
  using namespace std::chrono_literals;
  ScriptedEngine engine;
  brindle::testing::FakeClock clock;
  auto run = std::async(std::launch::async, [&] { return engine.Run(job(), clock, 2s); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(engine.Lines().back(), "DELETE /v1.47/containers/c1?force=1");
  // 1999 ms of the 2 s pause leave the job waiting; the last millisecond completes 2000 ms and
  // lets it return.
  clock.Advance(1999ms);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(run.wait_for(0s), std::future_status::timeout) << "returned before the pause ended";
  clock.Advance(1ms);
  EXPECT_EQ(run.get().back(), "LAST: Script Execution completed!!! ");
}

// The outputs are chosen to exercise the line logger across execs: a carriage return and colour
// codes are removed, blank lines are dropped, surrounding spaces are trimmed, and a last line
// without a newline ("third") is still logged. An unfinished line is carried over from one exec to
// the next.
TEST(DockerExecutorTest, NormalPathRequestsAndLogOrder) {
  ScriptedEngine engine;
  engine.ExecOutput(1,
                    Frame(1, "Collecting six\r\n") + Frame(2, "\x1b[33mWARNING\x1b[0m: old pip\n"));
  engine.ExecOutput(2, Frame(1, "Installed without newline"));
  engine.ExecOutput(3, Frame(1, "first\n\n  second  \n") + Frame(2, "third"));
  const Strings reported = engine.Run(job("img:1", {"six", "seven"}));

  // The second installation's last line joins the script's first line.
  EXPECT_EQ(reported, (Strings{"log: Collecting six", "log: WARNING: old pip",
                               "log: Installed without newlinefirst", "log: second", "log: third",
                               "LAST: Script Execution completed!!! "}));
  // The wait and the line logger's stop run side by side.
  Strings lines = engine.Lines();
  // One inspect, one create, one start, three execs of two requests each, then the wait, the stop
  // and the removal: 3 + 6 + 3 = 12. The assertion must stop the test here, since the lines below
  // index into the list.
  ASSERT_EQ(lines.size(), 12u);
  // Brings the two concurrent requests into a fixed order, so that the whole list can be compared
  // at once.
  if (lines[9].find("/stop") != std::string::npos) std::swap(lines[9], lines[10]);
  EXPECT_EQ(lines, (Strings{
                       "GET /v1.47/images/img:1/json",
                       "POST /v1.47/containers/create",
                       "POST /v1.47/containers/c1/start",
                       "POST /v1.47/containers/c1/exec",
                       "POST /v1.47/exec/e1/start",
                       "POST /v1.47/containers/c1/exec",
                       "POST /v1.47/exec/e2/start",
                       "POST /v1.47/containers/c1/exec",
                       "POST /v1.47/exec/e3/start",
                       "POST /v1.47/containers/c1/wait?condition=not-running",
                       "POST /v1.47/containers/c1/stop?t=0",
                       "DELETE /v1.47/containers/c1?force=1",
                   }));
  // Fixed indexes work for the bodies because only requests 9 and 10 can change places; the create
  // is 1 and the exec creations are 3, 5 and 7.
  const auto requests = engine.Requests();
  const auto create = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(create["Image"], "img:1");
  // This command does not end by itself, so the container stays up while the execs run in it one
  // after another; it also means the wait can only finish once the container is stopped.
  EXPECT_EQ(create["Cmd"], (Strings{"tail", "-f", "/dev/null"}));
  EXPECT_EQ(create["Env"], (Strings{"A=1"}));
  // The bind is the script's host path, then a colon, then the path in the container. The host
  // file's full name is not known here, so only "script-" and the ending are checked. The ending
  // has 14 characters, and the size test comes first because `bind.size() - 14` would wrap around
  // for a shorter string.
  const std::string bind = create["HostConfig"]["Binds"][0];
  EXPECT_TRUE(bind.find("script-") != std::string::npos && bind.size() > 14 &&
              bind.substr(bind.size() - 14) == ".py:/script.py")
      << bind;
  EXPECT_EQ(nlohmann::json::parse(requests[3].body)["Cmd"], (Strings{"pip", "install", "six"}));
  EXPECT_EQ(nlohmann::json::parse(requests[5].body)["Cmd"], (Strings{"pip", "install", "seven"}));
  EXPECT_EQ(nlohmann::json::parse(requests[7].body)["Cmd"],
            (Strings{"python", "-u", "/script.py"}));
  EXPECT_EQ(nlohmann::json::parse(requests[3].body)["AttachStdout"], true);
  EXPECT_EQ(nlohmann::json::parse(requests[3].body)["AttachStderr"], true);
}

// Each case breaks one step of an otherwise healthy run. The last request tells whether a
// container had to be removed: a failure up to and including the create ends with the failed
// request itself, and from the start onwards the run must end with the forced removal.
TEST(DockerExecutorTest, EarlyEndsReportTheirFailureEndMarkedAndLeaveNoContainer) {
  const std::string boom = R"({"message":"boom"})";
  const std::string del = "DELETE /v1.47/containers/c1?force=1";
  struct Case {
    const char* name;
    std::map<std::string, FakeAnswer> overrides;
    Strings entries;
    std::string lastRequest;  // the request the run ends with
  };
  // A 404 from the inspect leads to a pull, while a 500 ends the run. The cut pull promises 99
  // bytes but sends only the 9 of `{"status"` and closes, so it fails in the middle of reading and
  // gets another message than a refused pull.
  const std::vector<Case> cases = {
      {"inspect fails",
       {{"GET /v1.47/images/", FakeAnswer::Http(500, boom)}},
       {"STATUS: Error inspecting image img:1: Error response from daemon: boom"},
       "GET /v1.47/images/img:1/json"},
      {"pull refused",
       {{"GET /v1.47/images/", FakeAnswer::Http(404, boom)},
        {"POST /v1.47/images/create",
         FakeAnswer::Http(404, R"({"message":"pull access denied"})")}},
       {"status: Image img:1 not found locally. Downloading...",
        "STATUS: Failed to pull image img:1: Error response from daemon: pull access denied"},
       "POST /v1.47/images/create?fromImage=img&tag=1"},
      {"pull stream cut",
       {{"GET /v1.47/images/", FakeAnswer::Http(404, boom)},
        {"POST /v1.47/images/create",
         FakeAnswer{"HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n{\"status\"", true}}},
       {"status: Image img:1 not found locally. Downloading...",
        "STATUS: Error while pulling image img:1: *"},
       "POST /v1.47/images/create?fromImage=img&tag=1"},
      {"create fails",
       {{"POST /v1.47/containers/create", FakeAnswer::Http(500, boom)}},
       {"STATUS: Failed to create container: Error response from daemon: boom"},
       "POST /v1.47/containers/create"},
      {"start fails",
       {{"POST /v1.47/containers/c1/start", FakeAnswer::Http(500, boom)}},
       {"STATUS: Failed to start container: Error response from daemon: boom"},
       del},
      {"pip exec create fails",
       {{"POST /v1.47/containers/c1/exec", FakeAnswer::Http(409, boom)}},
       {"STATUS: Failed to create exec for pip install: Error response from daemon: boom"},
       del},
      {"pip exec not upgraded",
       {{"POST /v1.47/exec/e1/start", FakeAnswer::Http(404, boom)}},
       {"STATUS: Failed to start exec for pip install: unable to upgrade to tcp, received 404"},
       del},
  };
  for (const Case& c : cases) {
    // A new engine for each case starts the exec numbers and the recorded requests afresh, so e1
    // is always the pip exec here.
    ScriptedEngine engine;
    for (const auto& [k, v] : c.overrides) engine.Override(k, v);
    const Strings reported = engine.Run(job("img:1", {"six"}));
    Strings entries = reported;
    // A star ends an expectation whose rest is the transport's own wording.
    if (!entries.empty() && c.entries.back().back() == '*') {
      const std::string& prefix = c.entries.back();
      // When the entry starts with the text before the star, it is overwritten with the
      // expectation and the comparison below succeeds. Otherwise it stays as it was, and the
      // failure shows the real wording.
      if (entries.back().rfind(prefix.substr(0, prefix.size() - 1), 0) == 0)
        entries.back() = prefix;
    }
    EXPECT_EQ(entries, c.entries) << c.name;
    EXPECT_EQ(engine.Lines().back(), c.lastRequest) << c.name;
  }

  // The script's exec: a dependency-free job whose first exec is the script's.
  for (const auto& [key, message] : std::vector<std::pair<std::string, std::string>>{
           {"POST /v1.47/containers/c1/exec",
            "STATUS: Failed to create exec for script: Error response from daemon: boom"},
           {"POST /v1.47/exec/e1/start",
            "STATUS: Failed to start exec for script: Error response from daemon: boom"}}) {
    ScriptedEngine engine;
    engine.Override(key, FakeAnswer::Http(500, boom));
    const Strings reported = engine.Run(job());
    std::string expected = message;
    if (key.find("/start") != std::string::npos) {
      // A start that is not answered with 101 is reported by its status code alone; the "boom" in
      // the body does not reach the entry.
      expected = "STATUS: Failed to start exec for script: unable to upgrade to tcp, received 500";
    }
    EXPECT_EQ(reported, Strings{expected});
    EXPECT_EQ(engine.Lines().back(), del);
  }
}

// Only the inspect is overridden, so the pull gets the healthy default answer and the run goes on
// to its normal end. The entries keep the image name as the job gave it, while the request carries
// the short form: docker.io/library/ is dropped and the tag is split off.
TEST(DockerExecutorTest, PulledImageGoesOn) {
  ScriptedEngine engine;
  engine.Override("GET /v1.47/images/", FakeAnswer::Http(404, R"({"message":"No such image"})"));
  const Strings reported = engine.Run(job("docker.io/library/python:3.12"));
  EXPECT_EQ(
      reported,
      (Strings{"status: Image docker.io/library/python:3.12 not found locally. Downloading...",
               "status: Image docker.io/library/python:3.12 downloaded successfully",
               "LAST: Script Execution completed!!! "}));
  EXPECT_EQ(engine.Lines()[1], "POST /v1.47/images/create?fromImage=python&tag=3.12");
  // The header must be there even though the test sets up no credentials. The leading line break
  // ties the match to the start of a header line.
  EXPECT_NE(engine.Requests()[1].head.find("\r\nX-Registry-Auth:"), std::string::npos);
}

// Put into a request path, the first name would climb to another endpoint and the question mark
// would begin a query. The empty name takes a different way from the other two: it counts as not
// found locally, and it is the pull that then fails, still without a request.
TEST(DockerExecutorTest, ImageNamesThatAreNoReferenceNeverReachTheEngine) {
  struct Case {
    std::string image;
    Strings entries;
  };
  const std::vector<Case> cases = {
      {"../../containers/x",
       {"STATUS: Error inspecting image ../../containers/x: invalid reference format"}},
      {"a?b", {"STATUS: Error inspecting image a?b: invalid reference format"}},
      {"",
       {"status: Image  not found locally. Downloading...",
        "STATUS: Failed to pull image : repository name must have at least one component"}},
  };
  for (const Case& c : cases) {
    ScriptedEngine engine;
    const Strings reported = engine.Run(job(c.image));
    EXPECT_EQ(reported, c.entries) << c.image;
    EXPECT_TRUE(engine.Lines().empty()) << c.image;
  }
}

// Status entries go to the console through the status queue and its
// consumer, as in the runner; an image name or an engine error text holding a
// line break and a made-up record stays on its own record's line.
TEST(DockerExecutorTest, OutsideTextInStatusEntriesCannotForgeConsoleRecords) {
  // Passes on the status entries only, so the console holds nothing but the record under test. The
  // execution id has a line break of its own, which must come out escaped inside the quotes.
  class QueueReport : public ExecutionReport {
   public:
    explicit QueueReport(StatusQueue& queue) : queue_(queue) {}
    void Status(const std::string& message, bool) override {
      SendStatus(queue_, std::chrono::seconds(5), "exec\n1", message);
    }
    void Add(std::string) override {}
    void Output(std::string) override {}
    void Close(job::Outcome, std::string) override {}

   private:
    StatusQueue& queue_;
  };
  // JSON-escaped; the engine's message loses its trailing white space.
  const std::string forged = R"(\n2025/01/31 14:05:09 ERROR forged\r)";
  struct Case {
    std::string image;
    std::string engine_error;  // the inspect's error message, JSON-escaped; empty: none
    std::string line;
  };
  const Case cases[] = {
      {"img" + std::string("\n2025/01/31 14:05:09 ERROR forged\r"), "",
       R"(TS INFO Error inspecting image img\n2025/01/31 14:05:09 ERROR forged\r: invalid reference )"
       R"(format executionID="exec\n1")"},
      {"img:1", "boom" + forged,
       R"(TS INFO Error inspecting image img:1: Error response from daemon: boom\n2025/01/31 )"
       R"(14:05:09 ERROR forged executionID="exec\n1")"},
  };
  for (const Case& c : cases) {
    ScriptedEngine engine;
    if (!c.engine_error.empty()) {
      engine.Override("GET /v1.47/images/",
                      FakeAnswer::Http(500, R"({"message":")" + c.engine_error + R"("})"));
    }
    std::string console;
    std::mutex mu;
    // The sink refers to the local `console` and `mu`, so it has to be taken out again before they
    // go out of scope.
    console::SetSinkForTesting([&](int, std::string_view text) {
      std::lock_guard lock(mu);
      console += text;
    });
    {
      const SteadyClock clock;
      // The order of declaration matters: the consumer is destroyed before the queue and the queue
      // before its clock, and `console` is read only after the inner block has ended.
      StatusQueue queue(kStatusQueueCapacity, clock);
      {
        StatusConsumer consumer(queue);
        QueueReport report(queue);
        engine.Run(job(c.image), report);
      }  // the consumer drains the queue and is joined
    }
    console::SetSinkForTesting(nullptr);
    // The whole console text is compared, so a second record would fail the test as surely as a
    // wrong first one. Both sides are masked, which treats the date inside the forged text alike
    // in each.
    EXPECT_EQ(brindle::testing::MaskTimestamps(console),
              brindle::testing::MaskTimestamps(c.line + "\n"))
        << c.image;
  }
}

TEST(DockerExecutorTest, CleanUpFailuresAreLoggedAfterTheCompletionEntry) {
  const std::string boom = R"({"message":"boom"})";
  {
    // A failed read costs that exec's output only.
    ScriptedEngine engine;
    // The second frame has 8 bytes of head and 3 of payload. Cut to 9 bytes, it announces three
    // bytes and delivers one, so the stream ends inside a frame. "lost" came in a complete frame
    // before it and is still missing from the log.
    engine.ExecOutput(1, Frame(1, "lost") + Frame(1, "cut").substr(0, 9));
    engine.ExecOutput(2, Frame(1, "script output\n"));
    engine.Override("POST /v1.47/containers/c1/wait", FakeAnswer::Http(500, boom));
    engine.Override("DELETE /v1.47/containers/c1", FakeAnswer::Http(409, boom));
    const Strings reported = engine.Run(job("img:1", {"six"}));
    Strings entries = reported;
    // The wait runs beside the line logger, so its entry may fall anywhere after the read error.
    auto wait = std::find(entries.begin(), entries.end(),
                          "log: Error waiting for container: Error response from daemon: boom");
    ASSERT_NE(wait, entries.end());
    // With the one entry of uncertain position taken out, the others have a fixed order and can be
    // compared as a list.
    entries.erase(wait);
    EXPECT_EQ(entries,
              (Strings{"log: Error reading script output: unexpected EOF", "log: script output",
                       "LAST: Script Execution completed!!! ",
                       "log: Failed to remove container: Error response from daemon: boom"}));
    EXPECT_EQ(engine.Lines().back(), "DELETE /v1.47/containers/c1?force=1");
  }
  {
    // A container that cannot be stopped would hold the wait for ever: the wait
    // is given up and the forced removal ends the container.
    ScriptedEngine engine;
    engine.Override("POST /v1.47/containers/c1/stop", FakeAnswer::Http(500, boom));
    // The fake engine holds this answer until it is destroyed, so `Run` can return only if the
    // executor abandons the wait. The expected entries also show that giving up is not logged as a
    // wait error.
    engine.Override("POST /v1.47/containers/c1/wait", FakeAnswer::Hang());
    const Strings reported = engine.Run(job());
    EXPECT_EQ(reported,
              (Strings{"LAST: Script Execution completed!!! ",
                       "log: Failed to stop container: Error response from daemon: boom"}));
    EXPECT_EQ(engine.Lines().back(), "DELETE /v1.47/containers/c1?force=1");
  }
}

// A missing map and an empty one give the same empty list. A value keeps its own equals sign, as
// in B=x=y, and an empty value still yields "E=". Sorting keeps the test independent of the order
// in which the function returns them.
TEST(DockerExecutorTest, FormatEnvVars) {
  EXPECT_TRUE(formatEnvVars(std::nullopt).empty());
  EXPECT_TRUE(formatEnvVars(std::map<std::string, std::string>{}).empty());
  Strings vars =
      formatEnvVars(std::map<std::string, std::string>{{"B", "x=y"}, {"A", "1"}, {"E", ""}});
  std::sort(vars.begin(), vars.end());
  EXPECT_EQ(vars, (Strings{"A=1", "B=x=y", "E="}));
}

}  // namespace
}  // namespace brindle::docker

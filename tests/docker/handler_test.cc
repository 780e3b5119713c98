// The docker handler's start-up against a fake engine: the API version it
// settles on, and the settings only the engine can check.
#include "docker/handler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>

#include "support/fake_engine.h"
#include "util/console.h"

namespace brindle::docker {
namespace {

using testing::FakeAnswer;
using testing::FakeEngine;
using testing::FakeRequest;

// Every test gets a fresh clock and console buffer. The console sink is process-wide, so the
// fixture installs its own and takes it away again; otherwise a later test would write into a
// buffer that no longer exists.
class StartDockerHandlerTest : public ::testing::Test {
 protected:
  // The sink holds `this`. mu_ and console_ are already built when this body runs, and the
  // destructor's body clears the sink before they are destroyed, so the lambda finds both alive
  // while it is installed.
  StartDockerHandlerTest() {
    console::SetSinkForTesting([this](int, std::string_view text) {
      std::lock_guard<std::mutex> lock(mu_);
      console_ += text;
    });
  }
  ~StartDockerHandlerTest() override { console::SetSinkForTesting(nullptr); }

  // The environment changes live in `env`, a local, so they are in place for the whole of
  // StartDockerHandler. DOCKER_CERT_PATH is unset so that a value from the machine running the
  // test cannot switch the client to TLS against a plain fake engine.
  DockerStart Start(const FakeEngine& engine, std::optional<std::string> apiVersion,
                    const DockerOptions& options = {}) {
    brindle::testing::ScopedEnvChanges env;
    env.Set("DOCKER_HOST", engine.host());
    env.Set("DOCKER_API_VERSION", apiVersion);
    env.Set("DOCKER_CERT_PATH", std::nullopt);
    return StartDockerHandler(TimeLimits{}, SizeLimits{}, clock_, options);
  }

  const SteadyClock clock_;
  std::mutex mu_;
  std::string console_;  // guarded by mu_
};

// A ping answer naming the engine's API version (or none).
FakeAnswer Pong(const std::optional<std::string>& version) {
  FakeAnswer a = FakeAnswer::Http(200, "OK", "OK");
  // The first CRLF ends the status line, so inserting two bytes past it makes API-Version the
  // first header.
  if (version) a.raw.insert(a.raw.find("\r\n") + 2, "API-Version: " + *version + "\r\n");
  return a;
}

TEST_F(StartDockerHandlerTest, AnOlderEnginesOwnVersionUnlessOneIsSet) {
  struct Case {
    std::optional<std::string> engine;  // its ping's API-Version
    std::optional<std::string> set;     // DOCKER_API_VERSION
    std::string spoken;
  };
  // With nothing set, the lower of the engine's version and 1.47 is spoken, and 1.47 when the ping
  // names none or one that does not parse. 1.9 must compare as numbers: as text it would sort
  // above 1.47 and be cut down to it. A set version wins even above the engine's, as 1.45 does
  // over 1.41.
  const Case cases[] = {
      {"1.41", std::nullopt, "1.41"},  // Debian 12's engine
      {"1.47", std::nullopt, "1.47"},  {"1.50", std::nullopt, "1.47"},
      {"1.9", std::nullopt, "1.9"},    {std::nullopt, std::nullopt, "1.47"},
      {"banana", std::nullopt, "1.47"}, {"1.41", "1.45", "1.45"},
      {"1.41", "v1.46", "1.46"},       {"1.41", "", "1.41"},  // empty is unset
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine.value_or("(none)") + " / " + c.set.value_or("(unset)"));
    FakeEngine engine([&](const FakeRequest& r) {
      if (r.target == "/_ping") return Pong(c.engine);
      return FakeAnswer::Http(404, R"({"message":"no such image"})");
    });
    DockerStart started = Start(engine, c.set);
    ASSERT_NE(started.handler, nullptr) << started.fatal.value_or("");
    EXPECT_EQ(started.handler->client().settings().api_version, c.spoken);
    // The settings alone do not show what goes over the wire, so one versioned request is made.
    // Its 404 is the expected answer; the request line the engine recorded last is what the next
    // check reads.
    EXPECT_EQ(started.handler->client().ImageInspect("img", nullptr).code(),
              ErrorCode::kNotFound);
    EXPECT_EQ(engine.Lines().back(), "GET /v" + c.spoken + "/images/img/json");
  }
}

TEST_F(StartDockerHandlerTest, ANetworkOrCpusTheEngineLacksStopTheStart) {
  struct Case {
    const char* name;
    ContainerLimits limits;
    std::optional<std::string> fatal;
    std::vector<std::string> asked;  // after the ping
  };
  // The second limit counts billionths of a CPU: 2'500'000'000 is shown as "2.5" and exceeds the
  // engine's 2, while exactly 2'000'000'000 passes. A CPU limit of 0 and an empty network name ask
  // the engine nothing.
  const Case cases[] = {
      {"none needs no question", {0, 0, 0, "none"}, std::nullopt, {}},
      {"an existing network", {0, 0, 0, "jobs"}, std::nullopt, {"GET /v1.41/networks/jobs"}},
      {"a missing network",
       {0, 0, 0, "nope"},
       "invalid value for docker_network: \"nope\": the engine has no such network",
       {"GET /v1.41/networks/nope"}},
      {"as many CPUs as the engine has", {0, 2'000'000'000, 0, ""}, std::nullopt,
       {"GET /v1.41/info"}},
      {"more CPUs than the engine has",
       {0, 2'500'000'000, 0, ""},
       "invalid value for docker_cpus: \"2.5\": the engine has 2 CPUs",
       {"GET /v1.41/info"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The paths can name v1.41 outright because the ping reports 1.41 and Start leaves
    // DOCKER_API_VERSION unset.
    FakeEngine engine([](const FakeRequest& r) {
      if (r.target == "/_ping") return Pong("1.41");
      if (r.target == "/v1.41/networks/jobs") return FakeAnswer::Json(R"({"Name":"jobs"})");
      if (r.target == "/v1.41/info") return FakeAnswer::Json(R"({"NCPU":2})");
      return FakeAnswer::Http(404, R"({"message":"not found"})");
    });
    DockerOptions options;
    options.limits = c.limits;
    DockerStart started = Start(engine, std::nullopt, options);
    EXPECT_EQ(started.fatal, c.fatal);
    EXPECT_EQ(started.handler == nullptr, c.fatal.has_value());
    // Comparing the whole remaining list also catches a question that was not needed, not only a
    // missing one.
    std::vector<std::string> lines = engine.Lines();
    lines.erase(lines.begin());  // the ping
    EXPECT_EQ(lines, c.asked);
  }
}

}  // namespace
}  // namespace brindle::docker

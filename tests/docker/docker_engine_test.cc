// The Docker handler against the real engine and the test image built by
// scripts/docker-test-env.sh; skipped, with the reason, where neither exists.
// Jobs run through the handler with the real frame and log pipeline, posting to
// a fake job server, or through runDockerJob where only the executor matters.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "config/store.h"
#include "docker/docker.h"
#include "docker/engine_client.h"
#include "docker/executor.h"
#include "docker/handler.h"
#include "executor_support.h"
#include "net/job.h"
#include "runner/runner.h"
#include "support/fake_engine.h"
#include "support/fake_server.h"
#include "support/received_logs.h"
#include "support/run_binary.h"
#include "util/console.h"

namespace brindle::docker {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
const std::string kMarker(kEndMarker);

class DockerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string reason = testing::RealEngineSkipReason();
    if (!reason.empty()) GTEST_SKIP() << "docker tests skipped: " << reason;
    image_ = std::getenv("BRINDLE_TEST_IMAGE");
    Result<std::shared_ptr<EngineClient>> client = NewClientFromEnv();
    if (!client.ok()) GTEST_SKIP() << "docker tests skipped: " << client.error().message();
    if (Error err = client.value()->Ping(5s))
      GTEST_SKIP() << "docker tests skipped: " << err.message();
    client_ = client.value();

    server_.On("POST", "/job/logs", brindle::testing::Reply::Status(200));
    config_.set("server-url", server_.url());
    config_.set("token", "docker-token");
    RuntimeOptions options;
    options.limits.container_pause = Clock::Duration::zero();  // not what these tests look at
    runtime_.emplace(config_, std::move(options));
    handler_.emplace(client_, runtime_->clock());
    console::SetSinkForTesting([this](int, std::string_view text) {
      std::lock_guard<std::mutex> lock(consoleMu_);
      console_ += text;
    });
  }
  void TearDown() override {
    handler_.reset();
    runtime_.reset();
    console::SetSinkForTesting(nullptr);
  }

  // Runs the job through ExecuteScript with the script file in a directory of
  // its own; returns what the job server received once the end-marked entry came.
  Strings Execute(const std::string& id, const std::string& image, const std::string& script,
                  std::optional<Strings> deps = std::nullopt,
                  std::optional<std::map<std::string, std::string>> env = std::nullopt) {
    testing::ScopedEnv tmp("TMPDIR", scriptDir_.path().c_str());
    job::ExecutionCancel never;
    RunJob(*runtime_, *handler_, Job{id, image, deps, env, script}, never, nullptr);
    EXPECT_FALSE(runtime_->executionManager().IsActive(id));
    EXPECT_TRUE(std::filesystem::is_empty(scriptDir_.path())) << "the script file is left behind";
    return brindle::testing::WaitForEndMarkedLog(server_, id);
  }

  Strings Received(const std::string& id) {
    return brindle::testing::ReceivedLogMessages(server_, id);
  }

  bool ContainerExists(const std::string& id) {
    brindle::testing::RunOptions run;
    run.program = "docker";
    run.args = {"inspect", "--type", "container", id};
    return brindle::testing::RunProgram(run).status == 0;
  }

  std::string Console() {
    std::lock_guard<std::mutex> lock(consoleMu_);
    return brindle::testing::MaskTimestamps(console_);
  }

  std::string image_;
  std::shared_ptr<EngineClient> client_;
  ConfigStore config_;
  brindle::testing::FakeServer server_;
  brindle::testing::TempDir scriptDir_;
  std::mutex consoleMu_;
  std::string console_;             // guarded by consoleMu_
  std::optional<Runtime> runtime_;  // its threads use the members above
  std::optional<DockerHandler> handler_;
};

TEST_F(DockerEngineTest, HelloScriptLogsOutputThenCompletionAndCleansUp) {
  // The container's host name is its ID, so the test can look for it afterwards.
  const Strings entries = Execute(
      "docker-hello", image_, "import socket\nprint(socket.gethostname())\nprint('hello', end='')");
  ASSERT_EQ(entries.size(), 3u) << ::testing::PrintToString(entries);
  EXPECT_EQ(entries[1], "hello");
  EXPECT_EQ(entries[2], "Script Execution completed!!! " + kMarker);
  EXPECT_FALSE(ContainerExists(entries[0])) << "container " << entries[0] << " left behind";
  EXPECT_EQ(Console(), "") << "an image the engine has gives no status entries";
}

TEST_F(DockerEngineTest, DependenciesInOrderBeforeTheScriptAndEnvironment) {
  // Offline: pip itself is already there, an unknown package fails; the script runs anyway.
  const Strings entries = Execute(
      "docker-deps", image_,
      "import os\nprint('A=' + os.environ['A'])\nprint('B=' + os.environ['B'])\n",
      Strings{"pip", "brindle-no-such-package"},
      std::map<std::string, std::string>{
          {"A", "1"}, {"B", "x=y"}, {"PIP_RETRIES", "0"}, {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}});
  ASSERT_GE(entries.size(), 4u) << ::testing::PrintToString(entries);
  auto find = [&](const std::string& prefix) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
    }
    return -1L;
  };
  const long satisfied = find("Requirement already satisfied: pip");
  const long failed = find(
      "ERROR: Could not find a version that satisfies the requirement brindle-no-such-package");
  const long a = find("A=1");
  EXPECT_GE(satisfied, 0) << ::testing::PrintToString(entries);
  EXPECT_GT(failed, satisfied) << ::testing::PrintToString(entries);
  EXPECT_GT(a, failed);
  EXPECT_EQ(entries[a + 1], "B=x=y");
  EXPECT_EQ(entries.back(), "Script Execution completed!!! " + kMarker);
  EXPECT_EQ(static_cast<std::size_t>(a + 2), entries.size() - 1);
}

TEST_F(DockerEngineTest, ImageThatCannotBePulledEndsWithAnEndMarkedFailure) {
  const std::string image = "brindle-missing-image:none";
  const Strings entries = Execute("docker-missing", image, "print('never')\n");
  ASSERT_EQ(entries.size(), 2u) << ::testing::PrintToString(entries);
  EXPECT_EQ(entries[0], "Image " + image + " not found locally. Downloading...");
  const std::string failure = "Failed to pull image " + image + ": Error response from daemon: ";
  EXPECT_EQ(entries[1].rfind(failure, 0), 0u) << entries[1];
  EXPECT_EQ(entries[1].substr(entries[1].size() - kMarker.size()), kMarker);

  // The status queue's consumer writes the same entries to the console; the
  // handler's end lets it finish.
  handler_.reset();
  const std::string console = Console();
  EXPECT_NE(console.find("INFO Image " + image +
                         " not found locally. Downloading... executionID=docker-missing\n"),
            std::string::npos)
      << console;
  EXPECT_NE(console.find("INFO Failed to pull image " + image + ": Error response from daemon: "),
            std::string::npos)
      << console;
}

TEST_F(DockerEngineTest, AScriptsNonZeroStatusEndsTheLogAsAFailure) {
  const Strings entries =
      Execute("docker-exit-3", image_, "import sys\nprint('bye')\nsys.exit(3)\n");
  EXPECT_EQ(entries,
            (Strings{"bye", "Script execution failed: exit status 3" + kMarker}));
}

// One job against every limit: no network but the loopback, processes up to
// the limit and no more, and a script killed at the memory limit reported as
// such.
TEST_F(DockerEngineTest, LimitsHoldInsideTheContainer) {
  DockerOptions options;
  options.limits = {64 << 20, 500'000'000, 24, "none"};
  options.memory_text = "64m";
  handler_.emplace(client_, runtime_->clock(), options);
  const std::string script = R"(import os, subprocess
print('networks', sorted(os.listdir('/sys/class/net')))
children = []
try:
    for _ in range(200):
        children.append(subprocess.Popen(['sleep', '60']))
except OSError:
    pass
print('processes', len(children))
for child in children:
    child.kill()
    child.wait()
hog = bytearray(256 << 20)
print('never', len(hog))
)";
  const Strings entries = Execute("docker-limits", image_, script);
  ASSERT_EQ(entries.size(), 3u) << ::testing::PrintToString(entries);
  EXPECT_EQ(entries[0], "networks ['lo']");
  ASSERT_EQ(entries[1].rfind("processes ", 0), 0u) << entries[1];
  const int started = std::stoi(entries[1].substr(10));
  EXPECT_GT(started, 0);
  EXPECT_LT(started, 24) << "tail and python count too";
  EXPECT_EQ(entries[2], "Script execution failed: out of memory (docker_memory=64m)" + kMarker);
}

// With live output a line reaches the server while the script still runs: the
// first line before the script, 5 s later, prints its second (the container
// shares the host's clock).
TEST_F(DockerEngineTest, LiveOutputSendsALineBeforeTheScriptPrintsTheNext) {
  DockerOptions options;
  options.live_output = true;
  handler_.emplace(client_, runtime_->clock(), options);
  const std::string id = "docker-live";
  double firstArrived = 0;
  std::thread watch([&] {
    for (int i = 0; i < 1200 && firstArrived == 0; ++i) {
      for (const std::string& message : Received(id)) {
        if (message == "first") {
          firstArrived = std::chrono::duration<double>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  const Strings entries =
      Execute(id, image_,
              "import time\nprint('first')\ntime.sleep(5)\nprint('second', repr(time.time()))\n");
  watch.join();
  ASSERT_EQ(entries.size(), 3u) << ::testing::PrintToString(entries);
  EXPECT_EQ(entries[0], "first");
  ASSERT_EQ(entries[1].rfind("second ", 0), 0u) << entries[1];
  EXPECT_EQ(entries[2], "Script Execution completed!!! " + kMarker);
  const double secondPrinted = std::stod(entries[1].substr(7));
  ASSERT_GT(firstArrived, 0) << "the first line never arrived on its own";
  EXPECT_LT(firstArrived, secondPrinted);
}

}  // namespace
}  // namespace brindle::docker

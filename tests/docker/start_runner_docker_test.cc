// start-runner with the docker handler and no engine: the readiness lines and
// the fatal exit, through the real binary.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_binary.h"

namespace brindle {
namespace {

TEST(StartRunnerDockerTest, EngineNotRunningEndsTheProgram) {
  testing::TempDir home;
  std::filesystem::create_directories(home.Join(".brindle"));
  testing::WriteFile(home.Join(".brindle/config.yaml"),
                     "jobhandler: docker\nserver-url: http://127.0.0.1:9\n");
  testing::RunOptions run;
  run.args = {"start-runner"};
  run.clean_env = true;
  run.env_set = {{"HOME", home.path()}, {"DOCKER_HOST", "unix:///nonexistent.sock"}};
  const testing::RunResult r = testing::RunProgram(run);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(testing::MaskTimestamps(r.err),
            "TS INFO Using config file: Config=" + home.Join(".brindle/config.yaml") +
                "\n"
                "TS INFO Using server URL serverURL=http://127.0.0.1:9\n"
                "TS INFO Using fetch frequency frequency=5s\n"
                "TS INFO Checking Docker status...\n"
                "TS Docker is not running: Cannot connect to the Docker daemon at "
                "unix:///nonexistent.sock. Is the "
                "docker daemon running?\n"
                "TS Docker is not running. Attempting to start it...\n"
                "TS Failed to start Docker: the Docker engine must be started by the operator on "
                "this host. Please "
                "start it manually.\n");
}

}  // namespace
}  // namespace brindle

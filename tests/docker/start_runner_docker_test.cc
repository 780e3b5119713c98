// start-runner with the docker handler and no usable engine: the start-up lines
// and how the program ends, through the real binary.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_engine.h"
#include "support/run_binary.h"

namespace brindle {
namespace {

TEST(StartRunnerDockerTest, EngineThatCannotBeUsedEndsTheStart) {
  testing::TempDir home;
  std::filesystem::create_directories(home.Join(".brindle"));
  testing::WriteFile(home.Join(".brindle/config.yaml"),
                     "jobhandler: docker\nserver-url: http://127.0.0.1:9\n");
  const std::string head =
      "TS INFO Using config file: Config=" + home.Join(".brindle/config.yaml") +
      "\n"
      "TS INFO Using server URL serverURL=http://127.0.0.1:9\n"
      "TS INFO Using fetch frequency frequency=5s\n";
  struct Case {
    const char* docker_host;
    int status;
    std::string records;
  } cases[] = {
#ifndef _WIN32  // there a missing engine starts Docker Desktop, which this test must not do
      {docker::testing::kMissingEngine, 1,
       "TS INFO Checking Docker status...\n"
       "TS Docker is not running: Cannot connect to the Docker daemon at " +
           std::string(docker::testing::kMissingEngine) +
           ". Is the "
           "docker daemon running?\n"
           "TS Docker is not running. Attempting to start it...\n"
           "TS Failed to start Docker: the Docker engine must be started by the operator on "
           "this host. Please "
           "start it manually.\n"},
#endif
      // The one client is made before the readiness check, which then never runs.
      {"nonsense", 0,
       "TS ERROR Failed to create Docker client error=\"unable to parse docker host "
       "`nonsense`\"\n"},
  };
  for (const Case& c : cases) {
    testing::RunOptions run;
    run.args = {"start-runner"};
    run.clean_env = true;
    run.env_set = {{testing::kHomeVariable, home.path()}, {"DOCKER_HOST", c.docker_host}};
    const testing::RunResult r = testing::RunProgram(run);
    EXPECT_EQ(r.status, c.status) << c.docker_host;
    EXPECT_EQ(r.out, "") << c.docker_host;
    EXPECT_EQ(testing::MaskTimestamps(r.err), head + c.records) << c.docker_host;
  }
}

}  // namespace
}  // namespace brindle

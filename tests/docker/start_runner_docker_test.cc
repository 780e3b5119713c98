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

#ifdef _WIN32
// A missing engine is started through the first powershell on PATH (the
// stand-in records how); a start that fails ends the run. Both answers come
// at once, so the run never reaches the wait for a started engine.
TEST(StartRunnerDockerTest, MissingEngineIsStartedThroughPowershell) {
  testing::TempDir home;
  testing::TempDir empty;
  std::filesystem::create_directories(home.Join(".brindle"));
  testing::WriteFile(home.Join(".brindle/config.yaml"),
                     "jobhandler: docker\nserver-url: http://127.0.0.1:9\n");
  const std::string powershell = testing::StandInProgram("powershell");
  const std::string record = home.Join("powershell.txt");
  const std::string head =
      "TS Docker is not running. Attempting to start it...\n"
      "TS Attempting to start Docker Desktop on Windows...\n";
  const struct {
    std::string path;
    std::string failure;
    std::string recorded;
  } cases[] = {
      {powershell.substr(0, powershell.rfind('\\')), "exit status 7",
       "arg: -Command\narg: Start-Process 'Docker Desktop'\n"
       "stdin: char\nstdout: char\nstderr: char\n"},
      {empty.path(), "exec: \"powershell\": executable file not found in %PATH%", ""},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(record);
    testing::RunOptions run;
    run.args = {"start-runner"};
    run.clean_env = true;
    run.env_set = {{testing::kHomeVariable, home.path()},
                   {"DOCKER_HOST", docker::testing::kMissingEngine},
                   {"PATH", c.path},
                   {"BRINDLE_STAND_IN_RECORD", record},
                   {"BRINDLE_STAND_IN_EXIT", "7"}};
    const testing::RunResult r = testing::RunProgram(run);
    EXPECT_EQ(r.status, 1) << c.path;
    const std::string err = testing::MaskTimestamps(r.err);
    EXPECT_NE(err.find(head + "TS Failed to start Docker: " + c.failure +
                       ". Please start it manually.\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(testing::ReadFile(record), c.recorded) << c.path;
  }
}

// Without DOCKER_HOST the engine is the named pipe every Docker Desktop
// serves; a stand-in there answers the readiness ping.
TEST(StartRunnerDockerTest, DefaultEngineIsTheDockerEnginePipe) {
  docker::testing::FakeEngine engine(
      [](const docker::testing::FakeRequest&) {
        return docker::testing::FakeAnswer::Http(200, "OK", "OK");
      },
      docker::testing::ListenOnPipe("//./pipe/docker_engine"));
  testing::TempDir home;
  std::filesystem::create_directories(home.Join(".brindle"));
  testing::WriteFile(home.Join(".brindle/config.yaml"),
                     "jobhandler: docker\nserver-url: http://127.0.0.1:9\n");
  testing::RunOptions run;
  run.args = {"start-runner"};
  run.clean_env = true;
  run.env_set = {{testing::kHomeVariable, home.path()}};
  run.interrupt_when = [](const std::string&, const std::string& err) {
    return err.find("Runner is starting...") != std::string::npos;
  };
  const testing::RunResult r = testing::RunProgram(run);
  EXPECT_TRUE(r.interrupted) << r.err;
  EXPECT_NE(testing::MaskTimestamps(r.err).find("TS INFO Checking Docker status...\n"
                                                "TS Docker is already running.\n"),
            std::string::npos)
      << r.err;
  ASSERT_FALSE(engine.Lines().empty());
  EXPECT_EQ(engine.Lines().front(), "HEAD /_ping");
}
#endif

}  // namespace
}  // namespace brindle

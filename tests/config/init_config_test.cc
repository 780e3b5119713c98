// initConfig as the program runs it: through the real binary, with HOME pointing
// at a scratch directory. A command that reads settings but writes nothing
// (set-jobhandler with an invalid handler) keeps the console output small.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "config/config_test_util.h"
#include "support/run_binary.h"

namespace brindle::testing {
namespace {

// Checks how the program's start-up treats the settings directory and file, by exit status,
// console text and what is left on disk. Each test first arranges the scratch home, then runs the
// program, through RunWithHome except where another user id is needed. The command's own
// complaint, kHint, ends the expected stderr of the runs that get past start-up. Where it is
// absent, the run stopped before the command did its work.
constexpr const char* kHint =
    "TS WARN Invalid job handler type jobHandler=Docker\n"
    "TS INFO Please use 'docker' or 'python_venv'\n";

RunResult RunWithHome(const std::string& home,
                      std::vector<std::string> args = {"set-jobhandler", "Docker"}) {
  RunOptions options;
  options.args = std::move(args);
  options.env_set = {{kHomeVariable, home}};
  // Variables take precedence over the file, so ones left in the tester's shell would change the
  // result.
  options.env_unset = {"TOKEN",    "JOBHANDLER",      "SERVER-URL",
                       "RUNNERID", "FETCH_FREQUENCY", "PYTHONEXECUTABLE"};
  return RunProgram(options);
}

class InitConfigTest : public ::testing::Test {
 protected:
  // The child inherits this umask. The 0755 expected of the new directory depends on it: under 077
  // no group or other bits would survive.
  ScopedUmask umask_{022};
  TempDir home_;
};

// The home is HOME on POSIX hosts, USERPROFILE on Windows.
TEST_F(InitConfigTest, NoFileYetIsSilentAndMakesTheDirectory) {
  const RunResult r = RunWithHome(home_.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(MaskTimestamps(r.err), kHint);
#ifndef _WIN32  // no mode bits there
  EXPECT_EQ(ModeOf(home_.Join(".brindle")), 0755);
#endif
  // Start-up makes the directory but puts no settings file in it.
  EXPECT_TRUE(std::filesystem::is_empty(home_.Join(".brindle")));
}

TEST_F(InitConfigTest, EmptyConfigFileIsUsed) {
  std::filesystem::create_directory(home_.Join(".brindle"));
  WriteFile(home_.Join(".brindle/config.yaml"), "");
  const RunResult r = RunWithHome(home_.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(MaskTimestamps(r.err), "TS INFO Using config file: Config=" +
                                       home_.Join(".brindle/config.yaml") + "\n" + kHint);
}

TEST_F(InitConfigTest, UndecodableFileIsSilent) {
  std::filesystem::create_directory(home_.Join(".brindle"));
  WriteFile(home_.Join(".brindle/config.yaml"), "token: [unclosed\n");
  const RunResult r = RunWithHome(home_.path());
  EXPECT_EQ(r.status, 0);
  // A file that cannot be decoded gives neither an error nor the "Using config file" line, and the
  // command still runs.
  EXPECT_EQ(MaskTimestamps(r.err), kHint);
}

TEST_F(InitConfigTest, ConfigFlagNamesTheFileAndMakesNoDirectory) {
  TempDir elsewhere;
  const std::string file = elsewhere.Join("my settings.yaml");
  WriteFile(file, "jobhandler: docker\n");
  const RunResult r = RunWithHome(home_.path(), {"--config", file, "set-jobhandler", "Docker"});
  EXPECT_EQ(r.status, 0);
  // The space makes the value quoted.
  EXPECT_EQ(MaskTimestamps(r.err), "TS INFO Using config file: Config=" + Quoted(file) + "\n" + kHint);
  // With the file named on the command line, the default directory is not needed and so not made.
  EXPECT_FALSE(std::filesystem::exists(home_.Join(".brindle")));
}

TEST_F(InitConfigTest, UncreatableDirectoryEndsTheRun) {
#ifdef _WIN32
  GTEST_SKIP() << "its expected error is the POSIX system text (Windows words it otherwise)";
#endif
  const std::string not_a_dir = home_.Join("file");
  // A regular file as the home makes mkdir fail with "Not a directory" even for root, whom
  // permission bits would not stop.
  WriteFile(not_a_dir, "");
  const RunResult r = RunWithHome(not_a_dir);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(MaskTimestamps(r.err), "TS ERROR Failed to create config directory Error=\"mkdir " +
                                       not_a_dir + "/.brindle: Not a directory\"\n");
}

TEST_F(InitConfigTest, UnknownHomeEndsTheRun) {
  // Without HOME the password entry answers; a user id that has none leaves no home.
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no password entry to fall back on; the home is USERPROFILE";
#else
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to run as a user without a password entry";
  }
  RunOptions options;
  options.program = "/usr/bin/setpriv";
  // setpriv accepts numeric ids, so the user needs no password entry.
  options.args = {"--reuid=54321", "--regid=54321",  "--clear-groups",
                  BrindleBinary(), "set-jobhandler", "Docker"};
  options.env_unset = {"HOME"};
  // The new user id may be unable to enter the directory the tests run in.
  options.cwd = "/";
  const RunResult r = RunProgram(options);
  EXPECT_EQ(r.status, 1) << r.err;
  // This error goes to stdout, unlike the directory error above.
  EXPECT_EQ(r.out, "$HOME is not defined\n");
  EXPECT_EQ(r.err, "");
#endif
}

}  // namespace
}  // namespace brindle::testing

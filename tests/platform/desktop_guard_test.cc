// The decisions of the desktop-start guard; the Windows side feeds them the
// process list, so they are checked here on any host.
#include <gtest/gtest.h>

#include "platform/desktop_guard.h"
#ifdef _WIN32
#include <filesystem>

#include "platform/process.h"
#include "support/run_binary.h"
#endif

namespace brindle::platform {
namespace {

TEST(DesktopGuard, ParentFromProcessList) {
  const std::vector<ProcessEntry> list = {{4, 0, "System"},
                                          {100, 4, "explorer.exe"},
                                          {200, 100, "brindle.exe"},
                                          {300, 999, "orphan.exe"}};
  EXPECT_EQ(ParentExeName(list, 200), "explorer.exe");
  EXPECT_EQ(ParentExeName(list, 100), "System");
  EXPECT_EQ(ParentExeName(list, 300), std::nullopt);  // parent already gone
  EXPECT_EQ(ParentExeName(list, 42), std::nullopt);   // we are not listed
  EXPECT_EQ(ParentExeName({}, 200), std::nullopt);
}

TEST(DesktopGuard, OnlyTheExactDesktopShellName) {
  EXPECT_TRUE(IsDesktopParent("explorer.exe"));
  for (const char* other :
       {"cmd.exe", "powershell.exe", "Explorer.EXE", "explorer", "explorer.exe ", ""}) {
    EXPECT_FALSE(IsDesktopParent(other)) << other;
  }
}

TEST(DesktopGuard, TextAndNoOpOffWindows) {
  EXPECT_EQ(kDesktopGuardText,
            "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
#ifndef _WIN32
  DesktopStartGuard();  // returns at once
#endif
}

#ifdef _WIN32
// The real guard: the binary started by a parent named as the desktop shell
// shows the hint and ends (after the pause the hint needs to be read); started
// by the same parent under another name, it runs the command.
TEST(DesktopGuard, AStartByTheDesktopShellShowsTheHintAndEnds) {
  testing::TempDir dir;
  const std::string launcher = testing::StandInProgram("launcher");
  const std::string explorer = dir.Join("explorer.exe");
  std::filesystem::copy_file(launcher, explorer);
  testing::RunOptions run;
  run.env_set = {
      {"BRINDLE_STAND_IN_RUN", BuildWindowsCommandLine({testing::BrindleBinary(), "help"})}};

  run.program = explorer;
  testing::RunResult r = testing::RunProgram(run);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kDesktopGuardText);

  run.program = launcher;
  r = testing::RunProgram(run);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out, "");
  EXPECT_EQ(r.err, "");
}
#endif

}  // namespace
}  // namespace brindle::platform

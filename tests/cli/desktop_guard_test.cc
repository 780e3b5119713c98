// The decisions of the desktop-start guard; the Windows side feeds them the
// process list, so they are checked here on any host.
#include <gtest/gtest.h>

#include "platform/desktop_guard.h"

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

}  // namespace
}  // namespace brindle::platform

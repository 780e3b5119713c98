// The desktop-start guard: a console tool started by double-click from the
// Windows desktop (its parent is explorer.exe) says so, waits 5 seconds so the
// window stays readable, and ends with exit status 1. On other hosts it does
// nothing. The decisions are pure functions here so every host can test them.
//
// Threads: call once at program start, on the main flow.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::platform {

inline constexpr std::string_view kDesktopGuardText =
    "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n";

// One row of the host's process list.
struct ProcessEntry {
  unsigned long pid = 0;
  unsigned long parent_pid = 0;
  std::string exe_name;  // file name only, UTF-8
};

// The executable name of `self`'s parent, or nothing when either is not listed.
inline std::optional<std::string> ParentExeName(const std::vector<ProcessEntry>& list,
                                                unsigned long self) {
  const ProcessEntry* me = nullptr;
  for (const ProcessEntry& e : list) {
    if (e.pid == self) me = &e;
  }
  if (!me) return std::nullopt;
  for (const ProcessEntry& e : list) {
    if (e.pid == me->parent_pid) return e.exe_name;
  }
  return std::nullopt;
}

// True for the desktop shell's executable name, compared exactly.
inline bool IsDesktopParent(std::string_view exe_name) { return exe_name == "explorer.exe"; }

// Windows: ends the process (after the text and the pause) when started from the
// desktop; returns otherwise, also when the parent cannot be determined.
void DesktopStartGuard();

}  // namespace brindle::platform

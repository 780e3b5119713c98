// windows.h first: tlhelp32.h relies on its types.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/text_win32.h"
#include "platform/desktop_guard.h"
#include "platform/handle_win32.h"
#include "util/console.h"

namespace brindle::platform {
namespace {

std::vector<ProcessEntry> ProcessList() {
  std::vector<ProcessEntry> list;
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  // A failed snapshot gives an empty list, so no parent is found and the guard lets the program
  // run.
  if (!snapshot.valid()) return list;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok;
       ok = Process32NextW(snapshot.get(), &entry)) {
    list.push_back({entry.th32ProcessID, entry.th32ParentProcessID, Narrow(entry.szExeFile)});
  }
  return list;
}

}  // namespace

// Looks up the parent in a fresh process list; the pause must come after the text and before the
// exit, since the window may close with the process.
void DesktopStartGuard() {
  const auto parent = ParentExeName(ProcessList(), GetCurrentProcessId());
  if (!parent || !IsDesktopParent(*parent)) return;
  console::PrintErr(kDesktopGuardText);
  Sleep(5000);
  std::exit(1);
}

}  // namespace brindle::platform

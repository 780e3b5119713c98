// windows.h first: tlhelp32.h relies on its types.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/desktop_guard.h"
#include "platform/handle_win32.h"
#include "util/console.h"

namespace brindle::platform {
namespace {

std::string ToUtf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(size - 1));  // drop the terminator
  return out;
}

std::vector<ProcessEntry> ProcessList() {
  std::vector<ProcessEntry> list;
  Handle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return list;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok;
       ok = Process32NextW(snapshot.get(), &entry)) {
    list.push_back({entry.th32ProcessID, entry.th32ParentProcessID, ToUtf8(entry.szExeFile)});
  }
  return list;
}

}  // namespace

void DesktopStartGuard() {
  const auto parent = ParentExeName(ProcessList(), GetCurrentProcessId());
  if (!parent || !IsDesktopParent(*parent)) return;
  console::PrintErr(kDesktopGuardText);
  Sleep(5000);
  std::exit(1);
}

}  // namespace brindle::platform

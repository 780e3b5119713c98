/*
 * Feeds the Windows search with the real environment, current directory and file tests. LookPath
 * passes these helpers as callbacks, and each converts between the UTF-8 strings of the search and
 * the wide strings of the system calls.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/text_win32.h"
#include "platform/exec_search.h"

namespace brindle::platform {
namespace {

std::optional<std::string> GetEnv(const std::string& name) {
  std::wstring wname = Widen(name);
  // A return of 0 is told apart by the last error alone, so a stale value from an earlier call
  // must be cleared first.
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();  // set but empty
  }
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  // The first call counts the terminator and the second does not: for "abc" they return 4 and 3,
  // and the resize drops the extra character.
  value.resize(size);
  return Narrow(value);
}

bool IsFile(const std::string& path) {
  DWORD attrs = GetFileAttributesW(Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// Compares volume serial and file index, so two spellings or hard links of one file are equal. A
// file that cannot be opened counts as different, which makes LookPathWindows report the name as
// not found.
bool SameFile(const std::string& a, const std::string& b) {
  auto id = [](const std::string& p, BY_HANDLE_FILE_INFORMATION* info) {
    HANDLE h =
        CreateFileW(Widen(p).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool ok = GetFileInformationByHandle(h, info) != 0;
    CloseHandle(h);
    return ok;
  };
  BY_HANDLE_FILE_INFORMATION ia, ib;
  if (!id(a, &ia) || !id(b, &ib)) return false;
  return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
         ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

std::string CurrentDir() {
  DWORD size = GetCurrentDirectoryW(0, nullptr);
  std::wstring dir(size, L'\0');
  size = GetCurrentDirectoryW(size, dir.data());
  dir.resize(size);
  return Narrow(dir);
}

}  // namespace

std::optional<std::string> LookPath(const std::string& name) {
  return LookPathWindows(name, GetEnv, CurrentDir(), WindowsFileProbe{IsFile, SameFile});
}

}  // namespace brindle::platform

// A stand-in parent for the Windows tests: it runs the command line in
// BRINDLE_STAND_IN_RUN as its child, with its own standard handles, waits for
// it and ends with the child's exit status (255 when the child cannot start).
// A test copies it under the name of the parent it plays (explorer.exe for the
// desktop-start guard).
#include <windows.h>

#include <cstdlib>
#include <string>

int wmain() {
  const wchar_t* run = _wgetenv(L"BRINDLE_STAND_IN_RUN");
  if (run == nullptr) return 255;
  std::wstring command_line(run);  // CreateProcessW may write to it
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &si, &pi)) {
    return 255;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 255;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

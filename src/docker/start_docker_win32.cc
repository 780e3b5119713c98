// Starts Docker Desktop through PowerShell, which returns as soon as the desktop
// application has been launched; the engine needs longer to come up.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "docker/readiness.h"
#include "util/console.h"

namespace brindle::docker {
namespace {

// The first powershell.exe (or .com/.bat/.cmd) in a PATH directory.
std::wstring findOnPath(const std::wstring& name) {
  const wchar_t* path = _wgetenv(L"PATH");
  if (path == nullptr) return L"";
  std::wstring rest(path);
  while (!rest.empty()) {
    const std::size_t sep = rest.find(L';');
    std::wstring dir = rest.substr(0, sep);
    rest = sep == std::wstring::npos ? L"" : rest.substr(sep + 1);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    for (const wchar_t* ext : {L".com", L".exe", L".bat", L".cmd"}) {
      const std::wstring candidate = dir + L"\\" + name + ext;
      const DWORD attrs = GetFileAttributesW(candidate.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY)) return candidate;
    }
  }
  return L"";
}

}  // namespace

Error startDocker() {
  console::LogLine("Attempting to start Docker Desktop on Windows...");
  const std::wstring exe = findOnPath(L"powershell");
  if (exe.empty()) return Error("exec: \"powershell\": executable file not found in %PATH%");

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, OPEN_EXISTING, 0, nullptr);
  if (nul == INVALID_HANDLE_VALUE)
    return Error("open NUL: error " + std::to_string(GetLastError()));

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = si.hStdOutput = si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  std::wstring cmdline = L"\"" + exe + L"\" -Command \"Start-Process 'Docker Desktop'\"";
  const BOOL started = CreateProcessW(exe.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi);
  const DWORD launchError = started ? 0 : GetLastError();
  CloseHandle(nul);
  if (!started) return Error("exec: \"powershell\": error " + std::to_string(launchError));

  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (code != 0) return Error("exit status " + std::to_string(code));
  return Error();
}

}  // namespace brindle::docker

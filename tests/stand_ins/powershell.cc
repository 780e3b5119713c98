// A stand-in powershell.exe for the Windows tests of the engine start: it
// appends what it was started with to the file named by
// BRINDLE_STAND_IN_RECORD (each argument on a line of its own, then the kind
// of each standard handle: "char" for the null device or a console, "pipe",
// "disk"), and ends with the exit status in BRINDLE_STAND_IN_EXIT (default 0).
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

std::string Narrow(const wchar_t* text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return std::string();
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

const char* Kind(DWORD which) {
  switch (GetFileType(GetStdHandle(which))) {
    case FILE_TYPE_CHAR:
      return "char";
    case FILE_TYPE_PIPE:
      return "pipe";
    case FILE_TYPE_DISK:
      return "disk";
    default:
      return "none";
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (const wchar_t* record = _wgetenv(L"BRINDLE_STAND_IN_RECORD")) {
    std::string text;
    for (int i = 1; i < argc; ++i) text += "arg: " + Narrow(argv[i]) + "\n";
    text += std::string("stdin: ") + Kind(STD_INPUT_HANDLE) +
            "\nstdout: " + Kind(STD_OUTPUT_HANDLE) + "\nstderr: " + Kind(STD_ERROR_HANDLE) + "\n";
    const HANDLE f = CreateFileW(record, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      DWORD done = 0;
      WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
      CloseHandle(f);
    }
  }
  const wchar_t* status = _wgetenv(L"BRINDLE_STAND_IN_EXIT");
  return status != nullptr ? _wtoi(status) : 0;
}

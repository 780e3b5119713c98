#include <windows.h>

#include "platform/text_win32.h"
#include "platform/home.h"

namespace brindle::platform {
namespace {

std::optional<std::string> GetEnvUtf8(const std::string& name) {
  const std::wstring wname = Widen(name);
  const DWORD needed = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (needed == 0) return std::nullopt;  // not set (or empty, which reads the same to us)
  std::wstring value(needed, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), needed);
  value.resize(got);
  return Narrow(value);
}

}  // namespace

Result<std::string> UserHomeDir() { return WindowsHomeDir(GetEnvUtf8); }

}  // namespace brindle::platform

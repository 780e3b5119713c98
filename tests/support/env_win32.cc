// The C library keeps a copy of the environment beside the system's: the
// program reads both (getenv, GetEnvironmentVariableW), so both are changed.
#include <windows.h>

#include <cstdlib>

#include "support/env.h"
#include "support/win32_text.h"

namespace brindle::testing {

std::optional<std::string> GetEnv(const std::string& name) {
  const std::wstring wname = Widen(name);
  SetLastError(ERROR_SUCCESS);
  DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  size = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  value.resize(size);
  return Narrow(value);
}

void SetEnv(const std::string& name, const std::string& value) {
  // An empty value would remove the C library's copy; the system's keeps it.
  _putenv_s(name.c_str(), value.c_str());
  SetEnvironmentVariableW(Widen(name).c_str(), Widen(value).c_str());
}

void UnsetEnv(const std::string& name) {
  _putenv_s(name.c_str(), "");
  SetEnvironmentVariableW(Widen(name).c_str(), nullptr);
}

}  // namespace brindle::testing

#include <windows.h>

#include "platform/home.h"

namespace brindle::platform {
namespace {

std::optional<std::string> GetEnvUtf8(const std::string& name) {
  const int wlen = ::MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
  std::wstring wname(static_cast<std::size_t>(wlen > 0 ? wlen : 1), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wname.data(), wlen);
  const DWORD needed = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (needed == 0) return std::nullopt;  // not set (or empty, which reads the same to us)
  std::wstring value(needed, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wname.c_str(), value.data(), needed);
  value.resize(got);
  const int len = ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()),
                                        nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(value.size()), out.data(), len,
                        nullptr, nullptr);
  return out;
}

}  // namespace

Result<std::string> UserHomeDir() { return WindowsHomeDir(GetEnvUtf8); }

}  // namespace brindle::platform

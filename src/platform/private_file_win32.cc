#include <windows.h>

#include <filesystem>
#include <system_error>

#include "platform/text_win32.h"
#include "platform/handle_win32.h"
#include "platform/private_file.h"

namespace brindle::platform {
namespace {

Error SysError(const char* op, const std::string& path, DWORD code) {
  return Error(std::string(op) + " " + path + ": " +
               std::system_category().message(static_cast<int>(code)));
}

}  // namespace

Error MakeDirs(const std::string& path) {
  // Windows has no mode bits for directories; the profile's inherited ACL applies.
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::u8path(path), ec);
  if (ec) return Error("mkdir " + path + ": " + ec.message());
  return Error();
}

Error WritePrivateFile(const std::string& path, std::string_view content, bool exclusive) {
  // New files inherit the ACL of the user's profile directory, which is owner-only
  // already; an existing file keeps its security descriptor when truncated.
  Handle h(::CreateFileW(Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                         exclusive ? CREATE_NEW : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return SysError("open", path, ::GetLastError());
  if (!exclusive && !::SetEndOfFile(h.get())) return SysError("open", path, ::GetLastError());
  while (!content.empty()) {
    const DWORD chunk =
        content.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(content.size());
    DWORD written = 0;
    if (!::WriteFile(h.get(), content.data(), chunk, &written, nullptr)) {
      return SysError("write", path, ::GetLastError());
    }
    content.remove_prefix(written);
  }
  if (!::FlushFileBuffers(h.get())) return SysError("sync", path, ::GetLastError());
  if (!::CloseHandle(h.Release())) return SysError("close", path, ::GetLastError());
  return Error();
}

}  // namespace brindle::platform

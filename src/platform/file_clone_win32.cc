/*
 * Copies files, sums up a file's state as a string, and holds an exclusive lock between processes,
 * all through Win32 calls. Failures carry the operation, the path and the GetLastError number. A
 * lock lives as long as its open handle: Acquire passes the handle to the FileLock it returns, and
 * release closes it.
 */
#include <windows.h>

#include <filesystem>
#include <thread>
#include <utility>

#include "platform/file_clone.h"

namespace brindle::platform {
namespace {

std::string LastErrorText(const std::string& op, const std::string& path) {
  return op + " " + path + ": error " + std::to_string(GetLastError());
}

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Error CloneFile(const std::string& from, const std::string& to) {
  // CopyFileW keeps the times and attributes; fail when `to` exists.
  if (!CopyFileW(std::filesystem::path(from).wstring().c_str(),
                 std::filesystem::path(to).wstring().c_str(), TRUE)) {
    return Error(LastErrorText("copy", to));
  }
  return Error();
}

Result<std::string> FileStamp(const std::string& path) {
  // The entry itself: a link or junction is not followed; folders open too.
  HANDLE h =
      CreateFileW(std::filesystem::path(path).wstring().c_str(), FILE_READ_ATTRIBUTES,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error(LastErrorText("stat", path));
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  const bool ok = GetFileInformationByHandle(h, &info) &&
                  GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
  CloseHandle(h);
  if (!ok) return Error(LastErrorText("stat", path));
  // Joins the halves of a 64-bit value: high 1 and low 5 give 4294967301. The cast comes first
  // because a DWORD cannot be shifted by 32.
  auto join = [](DWORD high, DWORD low) {
    return (static_cast<unsigned long long>(high) << 32) | low;
  };
  // Attributes, size, link count, last write, change time, then volume:index, which is the same
  // for all hard links to one file.
  return std::to_string(info.dwFileAttributes) + " " +
         std::to_string(join(info.nFileSizeHigh, info.nFileSizeLow)) + " " +
         std::to_string(info.nNumberOfLinks) + " " + std::to_string(basic.LastWriteTime.QuadPart) +
         " " + std::to_string(basic.ChangeTime.QuadPart) + " " +
         std::to_string(info.dwVolumeSerialNumber) + ":" +
         std::to_string(join(info.nFileIndexHigh, info.nFileIndexLow));
}

Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds wait,
                                   std::chrono::milliseconds poll) {
  // Not inheritable (no SECURITY_ATTRIBUTES), so child processes never hold it.
  HANDLE h =
      CreateFileW(std::filesystem::path(path).wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Error(LastErrorText("open", path));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Zeroed, so the lock covers one byte at offset 0: every caller contends for the same byte,
    // which need not exist in the file.
    OVERLAPPED at{};
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      return FileLock(reinterpret_cast<std::intptr_t>(h));
    }
    // A lock violation means another holder, so polling goes on; another error ends the attempt at
    // once.
    if (GetLastError() != ERROR_LOCK_VIOLATION) {
      Error err(LastErrorText("lock", path));
      CloseHandle(h);
      return err;
    }
    // Checked only after a failed try, so a wait of zero still tries once; the last sleep may
    // overrun the deadline by about one poll.
    if (std::chrono::steady_clock::now() >= deadline) {
      CloseHandle(h);
      return Error("lock " + path + ": held by another process");
    }
    std::this_thread::sleep_for(poll);
  }
}

void FileLock::release() {
  // Closing the handle releases its lock.
  if (handle_ != -1) CloseHandle(AsHandle(handle_));
  // -1 marks no handle, so a second release does nothing.
  handle_ = -1;
}

}  // namespace brindle::platform

/*
 * Does the temporary file work through Win32 handles, kept as integers with -1 for none. Both
 * Create methods draw random names until CREATE_NEW accepts one, then hand the open handle to the
 * new object. A TempFile also keeps its path, because release has to delete the file by name, even
 * after Close. A ScratchFile keeps no path: closing its handle removes the file. Its reads and
 * writes each carry their own offset, and size_ marks the end of the data.
 */
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "platform/temp_file.h"

namespace brindle::platform {
namespace {

std::string lastErrorText(const std::string& op, const std::string& path) {
  // Reads the calling thread's last error code, so it has to run before another API call replaces
  // that code.
  return op + " " + path + ": error " + std::to_string(GetLastError());
}

// An integer of -1 converts to INVALID_HANDLE_VALUE, which is why -1 can stand for "no handle" in
// the tests below.
HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// `dir`, or the system's temporary directory when it is empty.
Result<std::filesystem::path> TempBase(const std::string& dir) {
  // A given directory is not checked here; if it does not exist, the open in Create fails and
  // reports it.
  if (!dir.empty()) return std::filesystem::path(dir);
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) return Error("temp directory: " + ec.message());
  return base;
}

}  // namespace

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix,
                                  std::string_view suffix) {
  Result<std::filesystem::path> found = TempBase(dir);
  if (!found.ok()) return found.error();
  const std::filesystem::path& base = found.value();
  std::random_device seed;
  std::mt19937_64 rng(seed());
  // A fresh random name until one is new; CREATE_NEW never opens an existing file.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    // The number runs from 0 to 9,999,999,999 without padding: prefix "job-", 42 and ".py" give
    // "job-42.py".
    const std::filesystem::path path =
        base /
        (std::string(prefix) + std::to_string(rng() % 10'000'000'000ULL) + std::string(suffix));
    // While this handle is open, others may read or delete the file but not open it for writing.
    HANDLE h =
        CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE)
      return TempFile(path.string(), reinterpret_cast<std::intptr_t>(h));
    // Only a name collision is worth another draw; a different failure, such as a denied
    // directory, would just repeat, so it ends the loop.
    if (GetLastError() != ERROR_FILE_EXISTS) return Error(lastErrorText("open", path.string()));
  }
  return Error("open " + base.string() + ": too many temporary files");
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {
  // Emptied explicitly, so that the moved-from object's release has no path to delete.
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // Closes and deletes the file held so far, before its path and handle are overwritten.
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

TempFile::~TempFile() { release(); }

void TempFile::release() {
  // Closed before the delete: Windows can keep a deleted file's name in place until its last
  // handle closes.
  if (handle_ != -1) CloseHandle(asHandle(handle_));
  handle_ = -1;
  if (!path_.empty()) DeleteFileW(std::filesystem::path(path_).wstring().c_str());
  path_.clear();
}

Error TempFile::Write(std::string_view data) {
  if (handle_ == -1) return Error("write " + path_ + ": file already closed");
  while (!data.empty()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit count while size() may be 64-bit. Pieces of at most 1,073,741,824
    // bytes always fit, so 3 GiB takes at least three rounds.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 30));
    if (!WriteFile(asHandle(handle_), data.data(), chunk, &written, nullptr)) {
      return Error(lastErrorText("write", path_));
    }
    data.remove_prefix(written);
  }
  return Error();
}

Error TempFile::Close() {
  if (handle_ == -1) return Error("close " + path_ + ": file already closed");
  // Marked closed before the call, so release does not close the handle a second time if this
  // fails.
  const HANDLE h = asHandle(std::exchange(handle_, -1));
  if (!CloseHandle(h)) return Error(lastErrorText("close", path_));
  return Error();
}

Result<ScratchFile> ScratchFile::Create(const std::string& dir) {
  Result<std::filesystem::path> found = TempBase(dir);
  if (!found.ok()) return found.error();
  const std::filesystem::path& base = found.value();
  std::random_device seed;
  std::mt19937_64 rng(seed());
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::filesystem::path path =
        base / ("brindle-output-" + std::to_string(rng() % 10'000'000'000ULL));
    // Deleted by the system once the handle closes, however the process ends.
    HANDLE h = CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                           nullptr);
    // The share mode of 0 keeps others from opening the file while this handle is open.
    if (h != INVALID_HANDLE_VALUE) return ScratchFile(reinterpret_cast<std::intptr_t>(h));
    if (GetLastError() != ERROR_FILE_EXISTS) return Error(lastErrorText("open", path.string()));
  }
  return Error("open " + base.string() + ": too many temporary files");
}

void ScratchFile::release() {
  if (handle_ != -1) CloseHandle(asHandle(handle_));
  handle_ = -1;
  size_ = 0;
}

namespace {

// Carries a file position into ReadFile or WriteFile. The handle is opened without
// FILE_FLAG_OVERLAPPED, so the calls still finish before they return.
OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED o{};
  // The position is split into 32-bit halves: 0x100000005 becomes Offset 5 and OffsetHigh 1.
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

}  // namespace

Error ScratchFile::Append(std::string_view data) {
  while (!data.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 30));
    OVERLAPPED where = at(size_);
    if (!WriteFile(asHandle(handle_), data.data(), chunk, &written, &where))
      return Error(lastErrorText("write", "scratch file"));
    size_ += written;
    data.remove_prefix(written);
  }
  return Error();
}

Result<std::size_t> ScratchFile::ReadAt(std::uint64_t offset, char* buf, std::size_t n) const {
  // Besides answering reads at or past the end, this keeps size_ - offset below from wrapping
  // around.
  if (offset >= size_) return std::size_t{0};
  DWORD got = 0;
  // The smallest limit wins: with size_ 100, offset 90 and n 50, 10 bytes are asked for.
  const DWORD chunk = static_cast<DWORD>(std::min<std::uint64_t>({n, size_ - offset, 1 << 30}));
  OVERLAPPED where = at(offset);
  // With an explicit offset, reaching the end of the file can come back as a failure; it counts as
  // a read of got bytes, not an error.
  if (!ReadFile(asHandle(handle_), buf, chunk, &got, &where) &&
      GetLastError() != ERROR_HANDLE_EOF)
    return Error(lastErrorText("read", "scratch file"));
  return static_cast<std::size_t>(got);
}

Error ScratchFile::Truncate(std::uint64_t size) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(size);
  // SetEndOfFile cuts or extends at the file pointer, so the pointer has to move first. Append and
  // ReadAt pass their own offsets and don't depend on where it is left.
  if (!SetFilePointerEx(asHandle(handle_), to, nullptr, FILE_BEGIN) ||
      !SetEndOfFile(asHandle(handle_)))
    return Error(lastErrorText("truncate", "scratch file"));
  size_ = size;
  return Error();
}

}  // namespace brindle::platform

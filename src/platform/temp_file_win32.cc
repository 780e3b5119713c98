#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "platform/temp_file.h"

namespace brindle::platform {
namespace {

std::string lastErrorText(const std::string& op, const std::string& path) {
  return op + " " + path + ": error " + std::to_string(GetLastError());
}

HANDLE asHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix,
                                  std::string_view suffix) {
  std::filesystem::path base = dir;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec);
    if (ec) return Error("temp directory: " + ec.message());
  }
  std::random_device seed;
  std::mt19937_64 rng(seed());
  // A fresh random name until one is new; CREATE_NEW never opens an existing file.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const std::filesystem::path path =
        base /
        (std::string(prefix) + std::to_string(rng() % 10'000'000'000ULL) + std::string(suffix));
    HANDLE h =
        CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                    nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE)
      return TempFile(path.string(), reinterpret_cast<std::intptr_t>(h));
    if (GetLastError() != ERROR_FILE_EXISTS) return Error(lastErrorText("open", path.string()));
  }
  return Error("open " + base.string() + ": too many temporary files");
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

TempFile::~TempFile() { release(); }

void TempFile::release() {
  if (handle_ != -1) CloseHandle(asHandle(handle_));
  handle_ = -1;
  if (!path_.empty()) DeleteFileW(std::filesystem::path(path_).wstring().c_str());
  path_.clear();
}

Error TempFile::Write(std::string_view data) {
  if (handle_ == -1) return Error("write " + path_ + ": file already closed");
  while (!data.empty()) {
    DWORD written = 0;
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
  const HANDLE h = asHandle(std::exchange(handle_, -1));
  if (!CloseHandle(h)) return Error(lastErrorText("close", path_));
  return Error();
}

}  // namespace brindle::platform

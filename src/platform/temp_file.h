// A new temporary file that is closed and deleted when its owner drops it, and
// a scratch file: temporary, unnamed, for data too large to keep in memory.
//
// Threads: one owner at a time; Create may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace brindle::platform {

class TempFile {
 public:
  // Creates a file that did not exist before, named prefix + random part + suffix,
  // in `dir` (the system's temporary directory when empty), readable by everyone
  // and writable by the owner only.
  static Result<TempFile> Create(const std::string& dir, std::string_view prefix,
                                 std::string_view suffix);

  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();  // closes if still open, then deletes; a failed deletion is ignored

  const std::string& path() const { return path_; }
  Error Write(std::string_view data);
  Error Close();

 private:
  TempFile(std::string path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  void release();

  std::string path_;
  std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows; -1 when closed
};

// A read-write temporary file that has no name for anyone to find: on POSIX
// hosts it is unlinked as soon as it is made, so it goes when closed or when the
// process ends, however it ends; on Windows it is deleted when closed. Appended
// at its end, read anywhere.
class ScratchFile {
 public:
  // In `dir`, the system's temporary directory when empty.
  static Result<ScratchFile> Create(const std::string& dir);

  ScratchFile(ScratchFile&& other) noexcept;
  ScratchFile& operator=(ScratchFile&& other) noexcept;
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();

  std::uint64_t size() const { return size_; }
  Error Append(std::string_view data);
  // Up to n bytes from `offset`; 0 at the end.
  Result<std::size_t> ReadAt(std::uint64_t offset, char* buf, std::size_t n) const;
  // Drops everything from `size` on.
  Error Truncate(std::uint64_t size);

 private:
  explicit ScratchFile(std::intptr_t handle) : handle_(handle) {}
  void release();

  std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
  std::uint64_t size_ = 0;
};

}  // namespace brindle::platform

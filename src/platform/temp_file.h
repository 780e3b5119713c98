// A new temporary file that is closed and deleted when its owner drops it.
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

}  // namespace brindle::platform

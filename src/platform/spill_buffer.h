// Output the runner must hold until later (a container's output until its
// script ends, a script's standard error until its standard output ends),
// whatever its size: the first bytes in memory, up to a bound, the rest in a
// scratch file of its own, which goes with the buffer (and, on POSIX hosts,
// with the process, however it ends). Appended at the end, read from the front
// in order, so the bytes come back exactly as they went in.
//
// Should the scratch file fail (no room on the disk), the bytes stay in memory
// past the bound, with one WARN record: nothing is lost.
//
// Threads: none of its own; one thread at a time uses a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/temp_file.h"

namespace brindle::platform {

class SpillBuffer {
 public:
  static constexpr std::size_t kDefaultMemory = std::size_t{16} << 20;

  // `dir`: where the scratch file goes (the system's temporary directory when
  // empty).
  explicit SpillBuffer(std::size_t memory = kDefaultMemory, std::string dir = "");

  void Append(std::string_view data);
  // The bytes appended, read or not (once the first bytes are read and their
  // memory given back, counted from the first byte still held).
  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == read_; }
  // Drops the bytes from `size` on (never below what has been read).
  void Truncate(std::uint64_t size);
  // Up to n bytes from the front, in order; 0 once all are read.
  std::size_t Read(char* buf, std::size_t n);
  // Drops everything and gives the memory back.
  void Clear();
  // Whether some of it lives in the scratch file (for tests).
  bool spilled() const { return file_.has_value() && file_->size() > 0; }

 private:
  // From now on the bytes stay in memory; one WARN record says why.
  void fileFailed(const Error& err);
  std::uint64_t fileSize() const;

  const std::size_t memory_limit_;
  const std::string dir_;
  // The bytes in order: the head in memory, then the scratch file, then (only
  // once the file failed) the tail in memory.
  std::string memory_;
  std::optional<ScratchFile> file_;
  std::string tail_;
  bool file_failed_ = false;
  std::uint64_t size_ = 0;  // every byte appended, counted from the head
  std::uint64_t read_ = 0;
};

}  // namespace brindle::platform

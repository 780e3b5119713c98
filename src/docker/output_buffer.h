// A byte buffer for decoded exec output read whole (DecodeFrames), so that
// output of hundreds of megabytes is held about once.
//
// Unlike std::string it grows without zero-filling the bytes about to be read
// into, and (on Linux) a large one grows by moving its pages to a larger mapping
// instead of copying them, so the old and the new block are never held at once.
//
// Threads: none of its own; one thread at a time uses a buffer.
#pragma once

#include <cstddef>
#include <string_view>

namespace brindle::docker {

class OutputBuffer {
 public:
  OutputBuffer() = default;
  OutputBuffer(OutputBuffer&& other) noexcept;
  OutputBuffer& operator=(OutputBuffer&& other) noexcept;
  OutputBuffer(const OutputBuffer&) = delete;
  OutputBuffer& operator=(const OutputBuffer&) = delete;
  ~OutputBuffer();

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }

  // Room for at least `n` more bytes after size(), uninitialised; Commit says how
  // many of them were written. Grows geometrically; throws std::bad_alloc.
  char* Prepare(std::size_t n);
  void Commit(std::size_t n) { size_ += n; }

  void Append(std::string_view bytes);
  void Append(char c) { Append(std::string_view(&c, 1)); }
  // Drops the bytes from `n` on; n <= size().
  void Truncate(std::size_t n) { size_ = n; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace brindle::docker

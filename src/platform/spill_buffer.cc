/*
 * Queues bytes across three stretches read in order: a head in memory, a scratch file, and a tail
 * in memory used once the file has failed. Append fills them in that order, and Read and Truncate
 * find their place by comparing positions with the lengths of the head and the file. After a
 * failure the file still serves the bytes it took, but gets no more.
 */
#include "platform/spill_buffer.h"

#include <algorithm>
#include <cstring>

#include "util/console.h"

namespace brindle::platform {

SpillBuffer::SpillBuffer(std::size_t memory, std::string dir)
    : memory_limit_(memory), dir_(std::move(dir)) {}

std::uint64_t SpillBuffer::fileSize() const { return file_ ? file_->size() : 0; }

void SpillBuffer::fileFailed(const Error& err) {
  if (!file_failed_) {
    console::Warn("Output held in memory: its temporary file failed", {{"error", err}});
  }
  file_failed_ = true;
}

void SpillBuffer::Append(std::string_view data) {
  if (data.empty()) return;
  size_ += data.size();
  if (!file_ && !file_failed_) {
    // With a limit of 16, 12 bytes held and 10 appended, room is 4: four bytes go to memory and
    // six to the file.
    const std::size_t room = memory_limit_ - std::min(memory_limit_, memory_.size());
    const std::size_t want = memory_.size() + std::min(room, data.size());
    // Grown by doubling, but never past the bound.
    if (want > memory_.capacity())
      memory_.reserve(std::min(memory_limit_, std::max(want, 2 * memory_.capacity())));
    memory_.append(data.substr(0, room));
    data.remove_prefix(std::min(room, data.size()));
    if (data.empty()) return;
    Result<ScratchFile> created = ScratchFile::Create(dir_);
    if (created.ok()) {
      file_ = std::move(created).value();
    } else {
      fileFailed(created.error());
    }
  }
  if (file_ && !file_failed_) {
    const std::uint64_t before = file_->size();
    const Error err = file_->Append(data);
    if (!err) return;
    // What the file took stays there; the rest follows it in memory.
    data.remove_prefix(static_cast<std::size_t>(file_->size() - before));
    fileFailed(err);
  }
  tail_.append(data);
}

void SpillBuffer::Truncate(std::uint64_t size) {
  // Bytes already read cannot be taken back, so the cut never falls before read_.
  size = std::max(size, read_);
  if (size >= size_) return;
  size_ = size;
  const std::uint64_t head = memory_.size();
  if (size <= head) {
    memory_.resize(static_cast<std::size_t>(size));
    if (file_) (void)file_->Truncate(0);
    tail_.clear();
  } else if (size <= head + fileSize()) {
    (void)file_->Truncate(size - head);
    tail_.clear();
  } else {
    tail_.resize(static_cast<std::size_t>(size - head - fileSize()));
  }
}

std::size_t SpillBuffer::Read(char* buf, std::size_t n) {
  if (read_ >= size_ || n == 0) return 0;
  const std::uint64_t head = memory_.size();
  const std::uint64_t middle = head + fileSize();
  if (read_ < head) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, head - read_));
    std::memcpy(buf, memory_.data() + read_, take);
    read_ += take;
    if (read_ == head && memory_.size() > (std::size_t{1} << 20)) {
      // The head is spent: its memory goes now, not with the buffer.
      std::string().swap(memory_);
      // Both counters shift with the head's start, so read_ - head still gives the right file
      // offset.
      read_ -= head;
      size_ -= head;
    }
    return take;
  }
  if (read_ < middle) {
    Result<std::size_t> got = file_->ReadAt(read_ - head, buf, n);
    if (got.ok() && got.value() > 0) {
      read_ += got.value();
      return got.value();
    }
    // What the file cannot give back is lost; the bytes after it are not.
    fileFailed(got.ok() ? Error("the temporary file ended early") : got.error());
    // Skips to the tail's first byte, so the next read does not try the file again.
    read_ = middle;
  }
  const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - read_));
  std::memcpy(buf, tail_.data() + (read_ - middle), take);
  read_ += take;
  return take;
}

void SpillBuffer::Clear() {
  std::string().swap(memory_);
  std::string().swap(tail_);
  file_.reset();
  file_failed_ = false;
  size_ = read_ = 0;
}

}  // namespace brindle::platform

#include "docker/output_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace brindle::docker {
namespace {

constexpr std::size_t kMinCapacity = 64 * 1024;
constexpr std::size_t kMaxCapacity = std::numeric_limits<std::size_t>::max() / 4;

#if defined(__linux__)
// From this size on a buffer is a mapping of its own: it grows with mremap,
// which moves pages instead of copying them and never holds the old and the new
// block at once; huge pages are asked for (a fault per 4 KiB page was a third
// of the time spent on a large output on a virtual machine); and its pages can
// be given back with it without the allocator's data being near.
constexpr std::size_t kMapped = std::size_t{4} << 20;
constexpr std::size_t kHuge = std::size_t{2} << 20;

std::size_t pageSize() {
  static const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

void adviseHugePages(char* data, std::size_t capacity) {
#if defined(MADV_HUGEPAGE)
  const auto base = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (base + kHuge - 1) / kHuge * kHuge;
  const std::uintptr_t end = (base + capacity) / kHuge * kHuge;
  // An address computed to align to huge pages: nothing else to cast from.
  if (end > begin)
    madvise(reinterpret_cast<void*>(begin), end - begin,  // NOLINT(performance-no-int-to-ptr)
            MADV_HUGEPAGE);
#endif
}

void freeBlock(char* data, std::size_t capacity) {
  if (capacity >= kMapped) {
    munmap(data, capacity);
  } else {
    std::free(data);
  }
}

// The block of `capacity` bytes, holding the first `size` of `data`'s.
char* growBlock(char* data, std::size_t size, std::size_t oldCapacity, std::size_t capacity) {
  if (capacity < kMapped) {
    void* grown = std::realloc(data, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    return static_cast<char*>(grown);
  }
  void* grown;
  if (oldCapacity >= kMapped) {
    grown = mremap(data, oldCapacity, capacity, MREMAP_MAYMOVE);
  } else {
    grown = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown != MAP_FAILED) {
      if (size > 0) std::memcpy(grown, data, size);
      std::free(data);
    }
  }
  if (grown == MAP_FAILED) throw std::bad_alloc();
  adviseHugePages(static_cast<char*>(grown), capacity);
  return static_cast<char*>(grown);
}

std::size_t roundCapacity(std::size_t capacity) {
  if (capacity < kMapped) return capacity;
  return (capacity + pageSize() - 1) / pageSize() * pageSize();
}
#else
void freeBlock(char* data, std::size_t) { std::free(data); }

char* growBlock(char* data, std::size_t, std::size_t, std::size_t capacity) {
  void* grown = std::realloc(data, capacity);
  if (grown == nullptr) throw std::bad_alloc();
  return static_cast<char*>(grown);
}

std::size_t roundCapacity(std::size_t capacity) { return capacity; }
#endif

}  // namespace

OutputBuffer::OutputBuffer(OutputBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

OutputBuffer& OutputBuffer::operator=(OutputBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) freeBlock(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

OutputBuffer::~OutputBuffer() {
  if (data_ != nullptr) freeBlock(data_, capacity_);
}

char* OutputBuffer::Prepare(std::size_t n) {
  if (capacity_ - size_ >= n) return data_ + size_;
  if (n > kMaxCapacity - size_) throw std::bad_alloc();
  const std::size_t want = roundCapacity(std::max({size_ + n, capacity_ * 2, kMinCapacity}));
  data_ = growBlock(data_, size_, capacity_, want);
  capacity_ = want;
  return data_ + size_;
}

void OutputBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(Prepare(bytes.size()), bytes.data(), bytes.size());
  Commit(bytes.size());
}

}  // namespace brindle::docker

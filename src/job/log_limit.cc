/*
 * Passes a job's output through until a byte limit, then sends one notice and holds only the
 * newest output until the job ends. Line decides between sending and keeping; once it sets
 * reached_, each later line goes to Keep, which drops the oldest records to make room for the new
 * one. The ring is a byte queue given by ring_head_ and ring_used_, and the omitted counters take
 * in whatever falls out of it. Finish reports those counters and drains the ring oldest first, so
 * it has to follow the last Line.
 */
#include "job/log_limit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "util/utf8.h"

namespace brindle::job {
namespace {

// Bytes that a length takes in a ring record.
std::size_t LengthSize(std::size_t n) {
  // One byte per 7 bits: 127 takes 1, 128 takes 2. It must agree with the bytes Keep writes, since
  // DropOldest and Finish use it to step over records.
  std::size_t size = 1;
  while (n >= 0x80) {
    n >>= 7;
    ++size;
  }
  return size;
}

// The smallest ring a record of a one-byte line fits in, with room to spare.
constexpr std::size_t kMinTail = 16;

}  // namespace

LogLimiter::LogLimiter(Emit emit, std::uint64_t limit, std::string limit_text,
                       std::size_t tail_bytes)
    : emit_(std::move(emit)),
      limit_(limit),
      limit_text_(std::move(limit_text)),
      tail_bytes_(std::max(tail_bytes, kMinTail)) {}

LogLimiter::~LogLimiter() = default;

std::string LogLimiter::NoticeText(std::string_view limit_text) {
  return "Job log limit reached (" + std::string(limit_text) +
         "): further output is not sent until the job ends";
}

std::string LogLimiter::OmittedText(std::uint64_t lines, std::uint64_t bytes) {
  char mib[32];
  // One decimal: 1572864 bytes print as 1.5, and less than about 52 KB prints as 0.0.
  std::snprintf(mib, sizeof mib, "%.1f", static_cast<double>(bytes) / (1 << 20));
  return "... " + std::to_string(lines) + " lines (" + mib + " MiB) omitted ...";
}

void LogLimiter::Line(std::string_view line) {
  if (limit_ == 0) {
    emit_(line);
    return;
  }
  if (!reached_) {
    // counted_ never passes limit_, so the subtraction below cannot wrap.
    if (counted_ + line.size() + 1 <= limit_) {
      counted_ += line.size() + 1;
      emit_(line);
      return;
    }
    // The room left, less the line end, is less than the line.
    const std::uint64_t room = limit_ - counted_;
    // With limit 10, 4 counted and an 8-byte ASCII line, room is 6 and head 5: five bytes go out,
    // counted_ becomes 10 and the other three go to Keep. A head of 0 sends nothing, and the whole
    // line is kept.
    const std::size_t head =
        room > 1 ? utf8::FloorBoundary(line, static_cast<std::size_t>(room - 1)) : 0;
    if (head > 0) {
      counted_ += head + 1;
      emit_(line.substr(0, head));
    }
    reached_ = true;
    emit_(NoticeText(limit_text_));
    line.remove_prefix(head);
  }
  Keep(line);
}

void LogLimiter::Keep(std::string_view line) {
  if (!ring_) ring_ = std::make_unique_for_overwrite<char[]>(tail_bytes_);
  if (LengthSize(line.size()) + line.size() > tail_bytes_) {
    // Longer than the ring: its end replaces everything kept.
    const std::size_t fits = tail_bytes_ - LengthSize(tail_bytes_);
    // In a ring of 16, fits is 15, so a 16-byte ASCII line loses its first byte. Only bytes are
    // counted as omitted here, because the line itself is still kept.
    const std::size_t start = utf8::CeilBoundary(line, line.size() - fits);
    omitted_bytes_ += start;
    line.remove_prefix(start);
  }
  const std::size_t size = LengthSize(line.size()) + line.size();
  while (ring_used_ + size > tail_bytes_) DropOldest();
  char length[10];
  std::size_t n = 0;
  // 300 is written as 0xAC 0x02. Ten bytes are enough for a 64-bit length.
  for (std::size_t rest = line.size();; rest >>= 7) {
    length[n++] = static_cast<char>((rest & 0x7F) | (rest >= 0x80 ? 0x80 : 0));
    if (rest < 0x80) break;
  }
  const std::size_t at = (ring_head_ + ring_used_) % tail_bytes_;
  RingWrite(at, length, n);
  RingWrite((at + n) % tail_bytes_, line.data(), line.size());
  ring_used_ += size;
  ++ring_lines_;
}

void LogLimiter::DropOldest() {
  std::size_t bytes_at = 0;
  const std::size_t n = ReadLength(ring_head_, &bytes_at);
  const std::size_t size = LengthSize(n) + n;
  ring_head_ = (ring_head_ + size) % tail_bytes_;
  ring_used_ -= size;
  --ring_lines_;
  ++omitted_lines_;
  omitted_bytes_ += n;
}

void LogLimiter::RingWrite(std::size_t at, const char* data, std::size_t n) {
  if (n == 0) return;  // an empty line's data may be null
  // Splits the copy where the ring wraps; the second part is often zero bytes long.
  const std::size_t first = std::min(n, tail_bytes_ - at);
  std::memcpy(ring_.get() + at, data, first);
  std::memcpy(ring_.get(), data + first, n - first);
}

void LogLimiter::RingRead(std::size_t at, char* data, std::size_t n) const {
  const std::size_t first = std::min(n, tail_bytes_ - at);
  std::memcpy(data, ring_.get() + at, first);
  std::memcpy(data + first, ring_.get(), n - first);
}

std::size_t LogLimiter::ReadLength(std::size_t at, std::size_t* bytes_at) const {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(ring_[at]);
    at = (at + 1) % tail_bytes_;
    n |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  *bytes_at = at;
  return n;
}

void LogLimiter::Finish() {
  if (!reached_) return;
  emit_(OmittedText(omitted_lines_, omitted_bytes_));
  std::string line;
  for (; ring_lines_ > 0; --ring_lines_) {
    std::size_t bytes_at = 0;
    const std::size_t n = ReadLength(ring_head_, &bytes_at);
    // The record may wrap, so it is copied out to give emit_ one contiguous view.
    line.resize(n);
    RingRead(bytes_at, line.data(), n);
    ring_head_ = (bytes_at + n) % tail_bytes_;
    ring_used_ -= LengthSize(n) + n;
    emit_(line);
  }
  ring_.reset();
}

}  // namespace brindle::job

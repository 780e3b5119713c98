// Hand-written on purpose: the frame layout and its three end-of-stream errors are
// fixed exactly, and a stream library would not report them in these terms.
#include "docker/frame_decoder.h"

#include <algorithm>
#include <cstdint>

namespace brindle::docker {
namespace {

// The most room asked for ahead of the bytes that really arrived, so that a
// forged length of 4 GiB costs memory only as far as the stream delivers.
constexpr std::size_t kMaxStep = std::size_t{64} << 10;

enum class Fill { kFull, kNone, kPartial };

// Reads exactly n bytes unless the stream ends first; says how far it got.
Result<Fill> readFull(Reader& reader, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    Result<std::size_t> r = reader.Read(buf + got, n - got);
    if (!r.ok()) return r.error();
    if (r.value() == 0) return got == 0 ? Fill::kNone : Fill::kPartial;
    got += r.value();
  }
  return Fill::kFull;
}

}  // namespace

Error DecodeFrames(Reader& reader, OutputBuffer& output) {
  unsigned char header[8];
  for (;;) {
    Result<Fill> h = readFull(reader, reinterpret_cast<char*>(header), sizeof header);
    if (!h.ok()) return h.error();
    if (h.value() == Fill::kNone) return Error();
    if (h.value() == Fill::kPartial) return Error("unexpected EOF");

    const std::uint32_t length = (std::uint32_t{header[4]} << 24) |
                                 (std::uint32_t{header[5]} << 16) |
                                 (std::uint32_t{header[6]} << 8) | std::uint32_t{header[7]};
    const std::size_t start = output.size();
    std::size_t got = 0;
    while (got < length) {
      const std::size_t want = std::min<std::size_t>(length - got, kMaxStep);
      Result<std::size_t> r = reader.Read(output.Prepare(want), want);
      if (!r.ok() || r.value() == 0) {
        output.Truncate(start);
        if (!r.ok()) return r.error();
        return Error(got == 0 ? "EOF" : "unexpected EOF");
      }
      output.Commit(r.value());
      got += r.value();
    }
  }
}

}  // namespace brindle::docker

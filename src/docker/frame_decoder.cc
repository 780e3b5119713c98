// Hand-written on purpose: the frame layout and its three end-of-stream errors are
// fixed exactly, and a stream library would not report them in these terms.
#include "docker/frame_decoder.h"

#include <algorithm>
#include <cstdint>

namespace brindle::docker {
namespace {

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

Error DecodeFrames(Reader& reader, std::string& output) {
  unsigned char header[8];
  for (;;) {
    Result<Fill> h = readFull(reader, reinterpret_cast<char*>(header), sizeof header);
    if (!h.ok()) return h.error();
    if (h.value() == Fill::kNone) return Error();
    if (h.value() == Fill::kPartial) return Error("unexpected EOF");

    const std::uint32_t length = (std::uint32_t{header[4]} << 24) |
                                 (std::uint32_t{header[5]} << 16) |
                                 (std::uint32_t{header[6]} << 8) | std::uint32_t{header[7]};
    if (length == 0) continue;
    // Read into the output's tail directly and grow it in bounded steps, so a
    // forged length of 4 GiB costs memory only as far as bytes really arrive.
    const std::size_t start = output.size();
    std::size_t got = 0;
    while (got < length) {
      const std::size_t step = std::min<std::size_t>(length - got, std::size_t{1} << 20);
      output.resize(start + got + step);
      Result<Fill> p = readFull(reader, output.data() + start + got, step);
      if (!p.ok() || p.value() != Fill::kFull) {
        output.resize(start);
        if (!p.ok()) return p.error();
        if (p.value() == Fill::kNone && got == 0) return Error("EOF");
        return Error("unexpected EOF");
      }
      got += step;
    }
  }
}

}  // namespace brindle::docker

// Arbitrary bytes through the exec output decoder (read in pieces whose sizes the
// input also picks) and through the cleaning steps, checking what the cleaned
// text must look like whatever came in, and that the stream cleaner gives the
// whole-text result however the text is cut.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "docker/clean_logs.h"
#include "docker/frame_decoder.h"
#include "docker/output_buffer.h"

namespace {

class PieceReader : public brindle::docker::Reader {
 public:
  PieceReader(std::string_view data, unsigned char step) : data_(data), step_(step % 13 + 1) {}
  brindle::Result<std::size_t> Read(char* buf, std::size_t n) override {
    const std::size_t take = std::min({n, step_, data_.size()});
    std::memcpy(buf, data_.data(), take);
    data_.remove_prefix(take);
    return take;
  }

 private:
  std::string_view data_;
  std::size_t step_;
};

bool isTrimSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void checkCleaned(const std::string& text) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    // Only the piece after a final line feed may be empty.
    if (line.empty() && !(last && start > 0)) {
      if (!(text.empty() && last)) std::abort();
    }
    if (!line.empty() && (isTrimSpace(line.front()) || isTrimSpace(line.back()))) std::abort();
    if (last) break;
    start = end + 1;
  }
  for (unsigned char c : text) {
    if (c >= 128) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  PieceReader reader(input, data[0]);
  brindle::docker::OutputBuffer decodedBuffer;
  const brindle::Error err = brindle::docker::DecodeFrames(reader, decodedBuffer);
  if (!err) {
    if (decodedBuffer.size() > input.size()) std::abort();
  } else if (err.message() != "EOF" && err.message() != "unexpected EOF") {
    std::abort();
  }
  const std::string decoded(decodedBuffer.view());
  // The fast path must remove exactly what plain global replacements remove,
  // and the stream, cut where the text's own bytes say, exactly what both do.
  for (const std::string& text : {std::string(input), decoded}) {
    const std::string cleaned = brindle::docker::CleanOutput(text);
    checkCleaned(cleaned);
    if (cleaned != brindle::docker::CleanOutputPlainly(text)) std::abort();
    brindle::docker::StreamCleaner stream;
    std::string streamed;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t step =
          1 + (static_cast<unsigned char>(text[at]) ^ data[0]) % (data[0] % 2 ? 7 : 61);
      stream.Feed(std::string_view(text).substr(at, step), streamed);
      at += step;
    }
    stream.Finish(streamed);
    if (streamed != cleaned) std::abort();
  }
  return 0;
}

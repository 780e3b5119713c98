#include "docker/clean_logs.h"

#include <re2/re2.h>

#include "docker/frame_decoder.h"

namespace brindle::docker {
namespace {

// Only ASCII takes part in these patterns, and the text is pure ASCII by the time
// the later two run, so Latin-1 mode matches exactly what UTF-8 mode would while
// sparing the decoder.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& ansiRegex() {
  static const RE2 re("\\x1b\\[[0-9;]*[a-zA-Z]", latin1());
  return re;
}

const RE2& progressBarRegex() {
  static const RE2 re("\\s*[\\d.]+/[\\d.]+ [kMG]B [\\d.]+ [kMG]B/s eta [\\d:]+", latin1());
  return re;
}

const RE2& blankLineRegex() {
  static const RE2 re("(?m)^\\s*$[\\r\\n]*", latin1());
  return re;
}

bool isTrimSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string CleanOutput(std::string_view output) {
  std::string text(output);
  RE2::GlobalReplace(&text, ansiRegex(), "");

  // Every byte of a multi-byte or invalid UTF-8 sequence is 128 or above, so
  // dropping those bytes drops exactly the non-ASCII characters.
  std::size_t w = 0;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 128) text[w++] = c;
  }
  text.resize(w);

  RE2::GlobalReplace(&text, progressBarRegex(), "");

  // Split at line feeds, trim each line, join again: one pass.
  std::string joined;
  joined.reserve(text.size());
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::size_t b = start, e = end;
    while (b < e && isTrimSpace(text[b])) ++b;
    while (e > b && isTrimSpace(text[e - 1])) --e;
    joined.append(text, b, e - b);
    if (last) break;
    joined.push_back('\n');
    start = end + 1;
  }

  RE2::GlobalReplace(&joined, blankLineRegex(), "");
  return joined;
}

Result<std::string> cleanDockerLogs(Reader& reader) {
  std::string output;
  if (Error err = DecodeFrames(reader, output)) return err;
  return CleanOutput(output);
}

}  // namespace brindle::docker

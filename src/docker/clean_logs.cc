#include "docker/clean_logs.h"

#include <re2/re2.h>

#include <cstring>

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

// Removes every match of `re`, found left to right as RE2::GlobalReplace finds
// them, when every non-empty match must start at a position `next` names: the
// pattern is then tried anchored there only, which is much cheaper than an
// unanchored search per match (that also scans backwards for the start).
//
// Works in place: kept bytes move towards the front. A match attempt at `at` may
// look at the byte before it (for ^), which is never overwritten: writes stay
// below at - (bytes removed so far), and while nothing is removed they rewrite
// bytes with themselves.
template <typename Next>
void removeAt(std::string& text, const RE2& re, Next next) {
  const re2::StringPiece whole(text);
  re2::StringPiece match;
  std::size_t write = 0, copied = 0, from = 0;
  auto keep = [&](std::size_t end) {
    if (write != copied) std::memmove(&text[write], &text[copied], end - copied);
    write += end - copied;
  };
  for (;;) {
    const std::size_t at = next(text, from);
    if (at == std::string::npos || at >= text.size()) break;
    if (re.Match(whole, at, text.size(), RE2::ANCHOR_START, &match, 1) && !match.empty()) {
      keep(at);
      copied = from = at + match.size();
    } else {
      from = at + 1;
    }
  }
  keep(text.size());
  text.resize(write);
}

void dropNonAscii(std::string& text) {
  // Every byte of a multi-byte or invalid UTF-8 sequence is 128 or above, so
  // dropping those bytes drops exactly the non-ASCII characters.
  std::size_t w = 0;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 128) text[w++] = c;
  }
  text.resize(w);
}

// Split at line feeds, trim each line, join again: one pass, in place.
void trimLines(std::string& text) {
  std::size_t w = 0, start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::size_t b = start, e = end;
    while (b < e && isTrimSpace(text[b])) ++b;
    while (e > b && isTrimSpace(text[e - 1])) --e;
    if (w != b) std::memmove(&text[w], &text[b], e - b);
    w += e - b;
    if (last) break;
    text[w++] = '\n';
    start = end + 1;
  }
  text.resize(w);
}

std::size_t nextEscape(const std::string& t, std::size_t from) { return t.find("\x1b[", from); }

// Once lines are trimmed only an empty line can match, and only one followed by
// a line feed removes anything: the text starts with one, or two meet.
std::size_t nextEmptyLine(const std::string& t, std::size_t from) {
  if (from == 0 && !t.empty() && t[0] == '\n') return 0;
  const std::size_t pair = t.find("\n\n", from == 0 ? 0 : from - 1);
  return pair == std::string::npos ? pair : pair + 1;
}

}  // namespace

std::string CleanOutput(std::string text) {
  removeAt(text, ansiRegex(), nextEscape);
  dropNonAscii(text);
  // Every progress report holds this text; most output has none.
  if (text.find("B/s eta ") != std::string::npos) RE2::GlobalReplace(&text, progressBarRegex(), "");
  trimLines(text);
  removeAt(text, blankLineRegex(), nextEmptyLine);
  return text;
}

std::string CleanOutputPlainly(std::string text) {
  RE2::GlobalReplace(&text, ansiRegex(), "");
  dropNonAscii(text);
  RE2::GlobalReplace(&text, progressBarRegex(), "");
  trimLines(text);
  RE2::GlobalReplace(&text, blankLineRegex(), "");
  return text;
}

Result<std::string> cleanDockerLogs(Reader& reader) {
  std::string output;
  if (Error err = DecodeFrames(reader, output)) return err;
  return CleanOutput(std::move(output));
}

}  // namespace brindle::docker

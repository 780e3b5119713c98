#include "docker/clean_logs.h"

#include <re2/re2.h>

#include <cstdint>
#include <cstring>
#include <string_view>

#include "docker/frame_decoder.h"

namespace brindle::docker {
namespace {

// ---- The reference: each pattern applied by RE2::GlobalReplace. ----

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

void dropNonAscii(std::string& text) {
  std::size_t w = 0;
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 128) text[w++] = c;
  }
  text.resize(w);
}

void trimLines(std::string& text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = text.size();
    std::size_t b = start, e = end;
    while (b < e && isTrimSpace(text[b])) ++b;
    while (e > b && isTrimSpace(text[e - 1])) --e;
    out.append(text, b, e - b);
    if (last) break;
    out += '\n';
    start = end + 1;
  }
  text = std::move(out);
}

// ---- The fast path: the same steps, each one pass over the text in place. ----
//
// The colour and progress patterns match at most one way from a given start
// (their classes never overlap where one run meets the next), so the greedy
// match RE2 would find is the only one, and a hand-written scan finds the same
// matches. The blank-line pattern, once lines are trimmed, removes exactly the
// empty lines.

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// \s of the patterns: no vertical tab, unlike the trimming.
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isNumberChar(char c) { return isDigit(c) || c == '.'; }
bool isUnit(char c) { return c == 'k' || c == 'M' || c == 'G'; }
bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Steps 1 and 2 together: colour sequences out, then every byte of 128 or above.
// A sequence is matched on the bytes as they came, so a non-ASCII byte inside
// one keeps it in place, exactly as when the steps run one after the other.
std::size_t dropEscapesAndNonAscii(char* t, std::size_t n) {
  std::size_t w = 0, i = 0;
  while (i < n) {
    // Eight plain bytes at a time (no escape, nothing above 127) move as a word;
    // the store may overlap the word just loaded, never a byte still to read.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, t + i, 8);
      const std::uint64_t esc = word ^ (kOnes * 0x1b);
      if (((word | ((esc - kOnes) & ~esc)) & kHighBits) == 0) {
        std::memcpy(t + w, &word, 8);
        w += 8;
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(t[i]);
    if (c == 0x1b && i + 1 < n && t[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < n && (isDigit(t[j]) || t[j] == ';')) ++j;
      if (j < n && isAsciiLetter(t[j])) {
        i = j + 1;
        continue;
      }
    }
    if (c < 0x80) t[w++] = static_cast<char>(c);
    ++i;
  }
  return w;
}

// A progress report: white space, a number, "/", a number, " ", a unit, "B ",
// a number, " ", a unit, then "B/s eta " and a run of digits and colons. Each one
// holds that "B/s eta " exactly once, so the scan looks for it and checks the
// rest around it. Where the previous match ended (`floor`) bounds the start, as
// RE2 resumes there: a number may then start inside a run of digits.
constexpr std::string_view kAnchor = "B/s eta ";

// The report around the anchor at `k`, as [begin, end), or false.
bool progressReportAt(const char* t, std::size_t n, std::size_t floor, std::size_t k,
                      std::size_t& begin, std::size_t& end) {
  // Every part before the anchor, checked from right to left above `floor`; a
  // number takes its whole run of digits and dots.
  std::size_t at = k;  // one past the next byte to check
  auto expect = [&](auto ok) {
    if (at <= floor || !ok(t[at - 1])) return false;
    --at;
    return true;
  };
  auto number = [&] {
    const std::size_t last = at;
    while (at > floor && isNumberChar(t[at - 1])) --at;
    return at < last;
  };
  auto is = [](char want) { return [want](char c) { return c == want; }; };
  if (!expect(isUnit) || !expect(is(' ')) || !number() || !expect(is(' ')) || !expect(is('B')) ||
      !expect(isUnit) || !expect(is(' ')) || !number() || !expect(is('/')) || !number()) {
    return false;
  }
  // The leading white space belongs to the match only when the number starts a
  // run of its own; a number cut by `floor` starts the match right there.
  while (at > floor && isPatternSpace(t[at - 1])) --at;
  std::size_t e = k + kAnchor.size();
  while (e < n && (isDigit(t[e]) || t[e] == ':')) ++e;
  if (e == k + kAnchor.size()) return false;
  begin = at;
  end = e;
  return true;
}

std::size_t dropProgressReports(char* t, std::size_t n) {
  const std::string_view text(t, n);
  std::size_t w = 0, copied = 0, from = 0;
  for (;;) {
    const std::size_t k = text.find(kAnchor, from);
    if (k == std::string_view::npos) break;
    std::size_t begin, end;
    if (!progressReportAt(t, n, copied, k, begin, end)) {
      from = k + 1;
      continue;
    }
    if (w != copied) std::memmove(t + w, t + copied, begin - copied);
    w += begin - copied;
    copied = from = end;
  }
  if (w != copied) std::memmove(t + w, t + copied, n - copied);
  return w + (n - copied);
}

// Steps 4 to 7: each line trimmed, and the empty ones dropped with their line
// feeds, which is all the blank-line pattern removes once lines are trimmed;
// one line feed stays at the end when the text ended in an empty line.
std::size_t trimAndDropBlankLines(char* t, std::size_t n) {
  std::size_t w = 0, start = 0;
  for (;;) {
    const void* lf = start < n ? std::memchr(t + start, '\n', n - start) : nullptr;
    const std::size_t end = lf ? static_cast<const char*>(lf) - t : n;
    std::size_t b = start, e = end;
    while (b < e && isTrimSpace(t[b])) ++b;
    while (e > b && isTrimSpace(t[e - 1])) --e;
    if (b < e) {
      if (w > 0) t[w++] = '\n';
      if (w != b) std::memmove(t + w, t + b, e - b);
      w += e - b;
    }
    if (end == n) {
      if (b == e && w > 0) t[w++] = '\n';
      return w;
    }
    start = end + 1;
  }
}

}  // namespace

std::size_t CleanInPlace(char* text, std::size_t size) {
  size = dropEscapesAndNonAscii(text, size);
  size = dropProgressReports(text, size);
  return trimAndDropBlankLines(text, size);
}

std::string CleanOutput(std::string text) {
  text.resize(CleanInPlace(text.data(), text.size()));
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

Error cleanDockerLogs(Reader& reader, OutputBuffer& output) {
  const std::size_t start = output.size();
  if (Error err = DecodeFrames(reader, output)) {
    output.Truncate(start);
    return err;
  }
  output.Truncate(start + CleanInPlace(output.data() + start, output.size() - start));
  return Error();
}

Result<std::string> cleanDockerLogs(Reader& reader) {
  OutputBuffer output;
  if (Error err = cleanDockerLogs(reader, output)) return err;
  return std::string(output.view());
}

}  // namespace brindle::docker

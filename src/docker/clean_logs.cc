#include "docker/clean_logs.h"

#include <re2/re2.h>

#include <array>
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

constexpr bool isTrimSpace(char c) {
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

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
// \s of the patterns: no vertical tab, unlike the trimming.
constexpr bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
constexpr bool isNumberChar(char c) { return isDigit(c) || c == '.'; }
constexpr bool isUnit(char c) { return c == 'k' || c == 'M' || c == 'G'; }
constexpr bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

// Steps 1 and 2 together: colour sequences out, then every byte of 128 or above.
// A sequence is matched on the bytes as they came, so a non-ASCII byte inside
// one keeps it in place, exactly as when the steps run one after the other.
// From `in` to `out` (which may be `in`: the output never overtakes the input).
// `held`, when given, gets the length of a sequence that the text's end cuts
// short, left out of the output: a stream's next piece decides it.
std::size_t dropEscapesAndNonAscii(const char* in, std::size_t n, char* out,
                                   std::size_t* held = nullptr) {
  std::size_t w = 0, i = 0;
  if (held != nullptr) *held = 0;
  while (i < n) {
    // Eight plain bytes at a time (no escape, nothing above 127) move as a word;
    // the store may overlap the word just loaded, never a byte still to read.
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, in + i, 8);
      const std::uint64_t esc = word ^ (kOnes * 0x1b);
      if (((word | ((esc - kOnes) & ~esc)) & kHighBits) == 0) {
        std::memcpy(out + w, &word, 8);
        w += 8;
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(in[i]);
    if (c == 0x1b && held != nullptr && i + 1 == n) {
      *held = 1;
      return w;
    }
    if (c == 0x1b && i + 1 < n && in[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < n && (isDigit(in[j]) || in[j] == ';')) ++j;
      if (j == n && held != nullptr) {
        *held = n - i;
        return w;
      }
      if (j < n && isAsciiLetter(in[j])) {
        i = j + 1;
        continue;
      }
    }
    if (c < 0x80) out[w++] = static_cast<char>(c);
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

// ---- The stream: the same steps, each settling as much as its input allows. ----
//
// A progress report is found by a forward scan: from a possible first byte (a
// white space or a number character that starts a run of its own) each byte
// either goes on with the report, ends it (after the digits of its "eta") or
// ends the attempt, which then starts again at the next possible first byte
// after the failed one. That is the leftmost match the pattern makes, and each
// byte is looked at a bounded number of times.

enum ReportState : int {
  kNoReport = -1,
  kSpaces = 0,  // the white space before the report (or none yet)
  kNum1,
  kSlash,
  kNum2,
  kSpace1,
  kUnit1,
  kB1,
  kSpace2,
  kNum3,
  kSpace3,
  kUnit2,
  kAnchorByte,  // "B/s eta " byte by byte, from its second byte: kAnchorByte + 1 to + 7
  kEtaDigit = kAnchorByte + 8,
  kEtaDigits,  // a report that goes on as long as digits and colons follow
  kFailed = -2,
  kEnded = -3,  // the report ended right before this byte
};

enum ByteClass : unsigned char { kSpaceClass = 1, kNumberClass = 2, kTrimClass = 4 };

constexpr std::array<unsigned char, 256> kByteClasses = [] {
  std::array<unsigned char, 256> classes{};
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    if (isPatternSpace(ch)) classes[c] |= kSpaceClass;
    if (isNumberChar(ch)) classes[c] |= kNumberClass;
    if (isTrimSpace(ch)) classes[c] |= kTrimClass;
  }
  return classes;
}();

inline unsigned char byteClass(char c) { return kByteClasses[static_cast<unsigned char>(c)]; }

int stepReport(int state, char c) {
  switch (state) {
    case kSpaces:
      if (byteClass(c) & kSpaceClass) return kSpaces;
      return isNumberChar(c) ? kNum1 : kFailed;
    case kNum1:
      if (isNumberChar(c)) return kNum1;
      return c == '/' ? kSlash : kFailed;
    case kSlash:
      return isNumberChar(c) ? kNum2 : kFailed;
    case kNum2:
      if (isNumberChar(c)) return kNum2;
      return c == ' ' ? kSpace1 : kFailed;
    case kSpace1:
      return isUnit(c) ? kUnit1 : kFailed;
    case kUnit1:
      return c == 'B' ? kB1 : kFailed;
    case kB1:
      return c == ' ' ? kSpace2 : kFailed;
    case kSpace2:
      return isNumberChar(c) ? kNum3 : kFailed;
    case kNum3:
      if (isNumberChar(c)) return kNum3;
      return c == ' ' ? kSpace3 : kFailed;
    case kSpace3:
      return isUnit(c) ? kUnit2 : kFailed;
    case kUnit2:
      return c == kAnchor[0] ? kAnchorByte + 1 : kFailed;
    case kEtaDigit:
      return isDigit(c) || c == ':' ? kEtaDigits : kFailed;
    case kEtaDigits:
      return isDigit(c) || c == ':' ? kEtaDigits : kEnded;
    default: {
      const int k = state - kAnchorByte;  // 1 to 7
      if (c != kAnchor[static_cast<std::size_t>(k)]) return kFailed;
      return k == 7 ? kEtaDigit : state + 1;
    }
  }
}

// Whether a report may start at t[j]: its byte can open one, and it starts a
// run of its own. Within a run (white space, then number characters) a start
// fails wherever the run's first one failed, so only that one is tried.
// `floor` is where matching may start again (after a report, or where the text
// at hand starts: a start there that the bytes before would have ruled out
// fails the same way, so it changes nothing).
inline bool opensReport(const char* t, std::size_t j, std::size_t floor) {
  const unsigned char c = byteClass(t[j]);
  if ((c & (kSpaceClass | kNumberClass)) == 0) return false;
  if (j == floor) return true;
  const unsigned char p = byteClass(t[j - 1]);
  return (p & kSpaceClass) == 0 && ((p & c & kNumberClass) == 0);
}

// Held white space that holds a line end counts as that line end alone: the
// line step trims the rest away, and a report takes all of it.
constexpr std::size_t kHeldSpaceLimit = 4096;

}  // namespace

void StreamCleaner::Feed(std::string_view piece, std::string& out) {
  if (piece.empty()) return;
  std::string joined;
  if (!escape_.empty()) {
    joined = std::move(escape_);
    joined.append(piece);
    escape_.clear();
    piece = joined;
  }
  stage_.resize(piece.size());
  std::size_t held = 0;
  const std::size_t n = dropEscapesAndNonAscii(piece.data(), piece.size(), stage_.data(), &held);
  escape_.assign(piece.data() + piece.size() - held, held);
  feedReports(std::string_view(stage_.data(), n), out);
}

void StreamCleaner::feedReports(std::string_view text, std::string& out) {
  while (!report_.empty() && !text.empty()) {
    // The held report goes on over the text, without a copy, to where it ends
    // or fails; only then are the two scanned together, up to that byte.
    int state = state_;
    std::size_t k = 0;
    for (; k < text.size(); ++k) {
      const int next = stepReport(state, text[k]);
      if (next < 0) break;
      state = next;
    }
    if (k == text.size()) {
      report_.append(text);
      state_ = state;
      if (state_ == kSpaces) {
        held_line_end_ = held_line_end_ || text.find('\n') != std::string_view::npos;
        if (held_line_end_ && report_.size() > kHeldSpaceLimit) report_ = "\n";
      }
      return;
    }
    std::string joined = std::move(report_);
    report_.clear();
    const std::size_t resumeAt = joined.size();
    joined.append(text.data(), k + 1);
    scanReports(resumeAt, joined, out);
    text.remove_prefix(k + 1);
  }
  if (!text.empty()) scanReports(0, text, out);
}

void StreamCleaner::scanReports(std::size_t resumeAt, std::string_view text, std::string& out) {
  constexpr std::size_t kNone = std::string_view::npos;
  const char* const t = text.data();
  const std::size_t n = text.size();
  // A report held from before starts the text, matched up to resumeAt.
  std::size_t start = state_ == kNoReport ? kNone : 0;
  std::size_t floor = 0, emitted = 0, i = resumeAt;
  while (i < n) {
    if (start == kNone) {
      while (i < n && !opensReport(t, i, floor)) ++i;
      if (i == n) break;
      start = i;
      state_ = kSpaces;
    }
    const int next = stepReport(state_, t[i]);
    if (next >= 0) {
      state_ = next;
      ++i;
    } else if (next == kEnded) {
      trimLines(text.substr(emitted, start - emitted), out);
      emitted = floor = i;
      start = kNone;
      state_ = kNoReport;
    } else {
      // The next possible start after the failed one, up to this byte.
      std::size_t j = start + 1;
      while (j <= i && !opensReport(t, j, floor)) ++j;
      start = kNone;
      state_ = kNoReport;
      i = j <= i ? j : i + 1;
    }
  }
  if (start == kNone) {
    trimLines(text.substr(emitted), out);
    return;
  }
  trimLines(text.substr(emitted, start - emitted), out);
  report_.assign(t + start, n - start);
  held_line_end_ = state_ == kSpaces && report_.find('\n') != std::string::npos;
  if (held_line_end_ && report_.size() > kHeldSpaceLimit) report_ = "\n";
}

void StreamCleaner::trimLines(std::string_view text, std::string& out) {
  const char* const t = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = t[i];
    if (c == '\n') {
      // The line is complete: its end goes out now, not with the next line.
      if (line_started_) out += '\n';
      line_started_ = false;
      trailing_.clear();
      ++i;
    } else if (byteClass(c) & kTrimClass) {
      if (line_started_) trailing_ += c;
      ++i;
    } else {
      std::size_t j = i + 1;
      while (j < n && (byteClass(t[j]) & kTrimClass) == 0) ++j;
      if (!trailing_.empty()) {
        out += trailing_;
        trailing_.clear();
      }
      line_started_ = true;
      out.append(t + i, j - i);
      i = j;
    }
  }
}

void StreamCleaner::Settle(std::string& out) {
  if (state_ != kSpaces || !held_line_end_) return;
  std::string text = std::move(report_);
  report_.clear();
  state_ = kNoReport;
  held_line_end_ = false;
  trimLines(text, out);
}

void StreamCleaner::Finish(std::string& out) {
  // An unfinished sequence at the very end stays as it is.
  if (!escape_.empty()) {
    std::string rest = std::move(escape_);
    escape_.clear();
    feedReports(rest, out);
  }
  // A report still going on at the end is whole; anything else held is text.
  if (state_ != kEtaDigits) trimLines(report_, out);
  report_.clear();
  state_ = kNoReport;
  held_line_end_ = false;
  line_started_ = false;
  trailing_.clear();
}

std::size_t CleanInPlace(char* text, std::size_t size) {
  size = dropEscapesAndNonAscii(text, size, text);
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

Result<std::string> cleanDockerLogs(Reader& reader) {
  FrameReader frames(reader);
  StreamCleaner cleaner;
  std::string out;
  FrameReader::Piece piece;
  for (;;) {
    Result<bool> next = frames.Next(piece);
    if (!next.ok()) return next.error();
    if (!next.value()) break;
    cleaner.Feed(piece.bytes, out);
  }
  cleaner.Finish(out);
  return out;
}

}  // namespace brindle::docker

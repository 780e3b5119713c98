/*
 * Byte-wise text helpers that consult no locale. The trimming and splitting functions return views
 * into the caller's text, which must outlive them; the others build new strings. DurationText
 * reuses TrimRight to shorten its fraction.
 */
#include "util/strings.h"

#include <algorithm>

namespace brindle {
namespace {

char LowerByte(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerByte(c);
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many bytes of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return LowerByte(x) == LowerByte(y);
         });
}

std::string_view TrimLeft(std::string_view s, std::string_view chars) {
  const std::size_t begin = s.find_first_not_of(chars);
  // Text made up wholly of trimmed bytes gives an empty view that does not point into s.
  return begin == std::string_view::npos ? std::string_view() : s.substr(begin);
}

std::string_view TrimRight(std::string_view s, std::string_view chars) {
  const std::size_t last = s.find_last_not_of(chars);
  return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendHex(std::string& out, unsigned value, int digits, bool upper) {
  const char* table = upper ? kHexUpper : kHexLower;
  // Goes from the highest digit down: 0x1F with two digits takes shift 4 for 1, then shift 0 for
  // f. Bits above the requested digits are dropped.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(table[(value >> shift) & 0xF]);
}

HostPort SplitHostPort(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close != std::string_view::npos) {
      // For "[::1]:80" close is 4, so the host is the 3 bytes from 1 and the port starts at 6.
      // Text after the bracket that does not begin with a colon is ignored.
      HostPort out{text.substr(1, close - 1), {}};
      if (close + 1 < text.size() && text[close + 1] == ':') out.port = text.substr(close + 2);
      return out;
    }
  }
  const std::size_t colon = text.rfind(':');
  // More than one colon without brackets: a bare IPv6 address (or a CIDR of one).
  if (colon == std::string_view::npos || text.find(':') != colon) return {text, {}};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

std::string ByteSizeText(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  // The lower bounds keep 0 from matching as a multiple of everything; it ends as "0 bytes". 1025
  // MiB is no whole GiB, so it stays in MiB.
  if (bytes >= kGiB && bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string DurationText(std::chrono::milliseconds d) {
  long long ms = d.count();
  std::string out;
  if (ms < 0) {
    out = "-";
    ms = -ms;
  }
  if (ms < 1000) return out + std::to_string(ms) + "ms";
  // 90500 ms splits into m 1, s 30 and frac 500, giving "1m30.5s".
  const long long h = ms / 3'600'000, m = ms / 60'000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac > 0) {
    // Adding 1000 keeps leading zeros: 50 becomes "1050", then "050", and is trimmed to ".05".
    std::string digits = std::to_string(1000 + frac).substr(1);
    out += "." + std::string(TrimRight(digits, "0"));
  }
  return out + "s";
}

}  // namespace brindle

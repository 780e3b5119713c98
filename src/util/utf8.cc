/*
 * Converts between UTF-8 bytes and code points and classifies code points. Decode is the sole
 * judge of validity: Sanitize and the boundary functions build on it, so they agree on what a
 * character is. It moves at least one byte even on bad input, which lets scanning loops end.
 */
#include "util/utf8.h"

namespace brindle::utf8 {

char32_t Decode(std::string_view s, std::size_t pos, std::size_t* len) {
  *len = 1;
  // The caller must pass pos below s.size(); there is no check.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return b0;
  std::size_t need;
  char32_t cp;
  char32_t min;
  // C0 and C1 could only start overlong forms, and bytes above F4 only values past U+10FFFF, so
  // neither range is accepted as a lead byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  // pos + need is the index of the last byte, so it must lie inside s.
  if (pos + need >= s.size()) return kInvalid;  // truncated
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return kInvalid;
    // Each continuation byte adds six bits: C3 A9 starts with 3, and 3 << 6 | 0x29 is 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // min catches overlong forms the lead byte lets through: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  *len = need + 1;
  return cp;
}

// Encodes cp without validating it: a surrogate becomes three bytes that Decode would reject.
void Append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

namespace {

// The start and length of the valid character that `pos` falls strictly inside,
// if any. A character is at most 4 bytes, so its start is at most 3 back.
bool InsideCharacter(std::string_view s, std::size_t pos, std::size_t* start, std::size_t* len) {
  if (pos == 0 || pos >= s.size()) return false;
  if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) return false;
  for (std::size_t back = 1; back <= 3 && back <= pos; ++back) {
    const std::size_t q = pos - back;
    // Steps back over continuation bytes to the nearest byte that could be a lead.
    if ((static_cast<unsigned char>(s[q]) & 0xC0) == 0x80) continue;
    std::size_t n;
    // The character found may end before pos: in C3 A9 80 with pos 2 it covers bytes 0 and 1, so
    // the stray 80 stands alone.
    if (Decode(s, q, &n) == kInvalid || q + n <= pos) return false;
    *start = q;
    *len = n;
    return true;
  }
  return false;
}

}  // namespace

// In "a" followed by C3 A9, pos 2 gives 1 here and 3 from CeilBoundary.
std::size_t FloorBoundary(std::string_view s, std::size_t pos) {
  std::size_t start, len;
  return InsideCharacter(s, pos, &start, &len) ? start : pos;
}

std::size_t CeilBoundary(std::string_view s, std::size_t pos) {
  std::size_t start, len;
  return InsideCharacter(s, pos, &start, &len) ? start + len : pos;
}

std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t cp = Decode(s, i, &len);
    if (cp == kInvalid) {
      Append(out, 0xFFFD);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// ASCII is settled first, so the space is accepted before IsSpace turns down the others.
bool IsPrint(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp < 0x7F) return true;
  if (cp <= 0x9F) return false;   // C1 controls
  if (IsSpace(cp)) return false;  // only the ASCII space prints bare
  if (cp == 0xAD || cp == 0x061C || cp == 0x180E) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width and direction marks
  if (cp >= 0x202A && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp >= 0xD800 && cp <= 0xF8FF) return false;  // surrogates, private use
  if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) return false;
  // The mask ignores the plane and the lowest bit, so it catches the last two code points of each
  // plane, such as U+FFFF and U+1FFFE.
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (cp >= 0xFDD0 && cp <= 0xFDEF) return false;
  // Has no upper limit, so kInvalid is unprintable too.
  if (cp >= 0xE0000) return false;  // tags, private use planes
  return true;
}

}  // namespace brindle::utf8

/*
 * Turns selected environment variables into the list of byte strings to search for in job output.
 * CollectSecrets picks variables by name pattern and sets aside the names of those with short
 * values. AppendSecretForms expands each remaining value into the spellings it may take when
 * printed: plain, by line, JSON, percent-encoded and base64. The combined list is then sorted and
 * freed of duplicates, and TooShortText words the message about the names set aside.
 */
#include "job/secrets.h"

#include <algorithm>

#include "util/strings.h"
#include "util/utf8.h"

namespace brindle::job {
namespace {

// ASCII only and independent of the locale; other bytes must match exactly.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `ascii`: every character outside ASCII as \u escapes (UTF-16, lower-case
// hex), as Python's json module writes by default; invalid bytes stay.
std::string JsonEscaped(std::string_view value, bool ascii) {
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80 && ascii) {
      std::size_t len;
      const char32_t cp = utf8::Decode(value, i, &len);
      if (cp == utf8::kInvalid) {
        out += value[i];
      } else if (cp < 0x10000) {
        out += "\\u";
        AppendHex(out, cp, 4);
      } else {
        out += "\\u";
        AppendHex(out, 0xD800 + ((cp - 0x10000) >> 10), 4);
        out += "\\u";
        AppendHex(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), 4);
      }
      i += len;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += "\\u";
          AppendHex(out, c, 4);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

std::string PercentEncoded(std::string_view value, bool upper) {
  std::string out;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      // A space becomes %20, never a plus sign. The case of the digits matters because matching is
      // exact: a slash may appear as %2F or %2f.
      out += '%';
      AppendHex(out, c, 2, upper);
    }
  }
  return out;
}

// The base64 characters that the value alone decides when it starts `offset`
// bytes into a group of three: a character stands for 6 bits, and those that
// share bits with the bytes around the value are left out.
std::string Base64At(std::string_view value, std::size_t offset) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes(offset, '\0');
  bytes += value;
  // Rounds up to the first character wholly inside the value: 0, 2 or 3 for offsets 0, 1 and 2.
  // end rounds down in the same way, so a 3-byte value at offset 1 yields characters 2 to 4.
  const std::size_t first = (8 * offset + 5) / 6;
  const std::size_t end = 8 * bytes.size() / 6;
  std::string out;
  for (std::size_t k = first; k < end; ++k) {
    const std::size_t bit = 6 * k;
    const auto hi = static_cast<unsigned char>(bytes[bit / 8]);
    // Past the last byte, 0 is harmless: k < end means all six bits then lie in hi.
    const unsigned lo =
        bit / 8 + 1 < bytes.size() ? static_cast<unsigned char>(bytes[bit / 8 + 1]) : 0;
    const unsigned pair = (static_cast<unsigned>(hi) << 8) | lo;
    out += kAlphabet[(pair >> (10 - bit % 8)) & 0x3F];
  }
  return out;
}

}  // namespace

// A star matches any run of characters, also an empty one, and letters match in either case. For
// "*_KEY" and "A_B_KEY", the first underscore matches but B does not fit K, so the search resumes
// one character further on each time until the final "_KEY" fits. An empty pattern matches only an
// empty name.
bool NameMatches(std::string_view pattern, std::string_view name) {
  // Greedy, going back to the last star on a mismatch: linear for one star,
  // and never worse than pattern times name.
  std::size_t p = 0, n = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    // Tested before the literal comparison, so a star in a pattern never stands for itself.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && Lower(pattern[p]) == Lower(name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

void AppendSecretForms(std::string_view value, std::vector<std::string>& out) {
  out.emplace_back(value);
  // A value with line breaks may be printed one line at a time, where the whole value would never
  // match. Lines shorter than kMinSecretBytes get no form of their own, and the encodings below
  // cover only the whole value.
  if (value.find('\n') != std::string_view::npos) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t end = std::min(rest.find('\n'), rest.size());
      std::string_view line = rest.substr(0, end);
      // Drops the carriage return of a CRLF ending, so the line also matches where only its text
      // is printed.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() >= kMinSecretBytes) out.emplace_back(line);
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  // For a value of plain letters these forms all equal the value; CollectSecrets removes the
  // repeats.
  out.push_back(JsonEscaped(value, false));
  out.push_back(JsonEscaped(value, true));
  out.push_back(PercentEncoded(value, true));
  out.push_back(PercentEncoded(value, false));
  if (value.size() >= kMinBase64Bytes) {
    // The value's position modulo 3 in the encoded data decides its characters, so each alignment
    // needs its own form.
    for (std::size_t offset = 0; offset < 3; ++offset) out.push_back(Base64At(value, offset));
  }
}

Secrets CollectSecrets(std::span<const std::string> patterns,
                       const std::map<std::string, std::string>& env_vars) {
  Secrets out;
  for (const auto& entry : env_vars) {
    const std::string& name = entry.first;
    const std::string& value = entry.second;
    const bool picked = std::any_of(patterns.begin(), patterns.end(),
                                    [&](const std::string& p) { return NameMatches(p, name); });
    if (!picked || value.empty()) continue;  // an empty value shows nothing
    // Only the name is recorded, in the map's name order, and no form of the value is searched
    // for.
    if (value.size() < kMinSecretBytes) {
      out.too_short.push_back(name);
      continue;
    }
    AppendSecretForms(value, out.forms);
    ++out.masked_variables;
  }
  // unique removes only neighbours, so the sort has to come first.
  std::sort(out.forms.begin(), out.forms.end());
  out.forms.erase(std::unique(out.forms.begin(), out.forms.end()), out.forms.end());
  return out;
}

std::string TooShortText(std::span<const std::string> names) {
  std::string out = "Not masked, shorter than " + std::to_string(kMinSecretBytes) + " bytes: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  return out;
}

}  // namespace brindle::job

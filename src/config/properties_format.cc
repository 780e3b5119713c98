// Java-style .properties settings files (also .props and .prop). Hand-written:
// Debian ships no C or C++ library for this line format. Dotted keys stand for
// nested maps, as they do in every other format of the store; all values read
// back as text.
#include <string>

#include "config/flat_text.h"
#include "config/formats.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace brindle::config {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

// Undoes the escapes of a key or value: \t \n \r \f, \uXXXX (surrogate pairs
// joined), and a backslash before any other character stands for that character.
Result<std::string> Unescape(std::string_view s, std::size_t line) {
  std::string out;
  char32_t pending_high = 0;
  auto flush_high = [&] {
    if (pending_high != 0) utf8::Append(out, 0xFFFD);
    pending_high = 0;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      if (s[i] != '\\') {
        flush_high();
        out += s[i];
      }
      continue;
    }
    const char c = s[++i];
    if (c == 'u') {
      if (i + 4 >= s.size()) {
        return Error("properties: line " + std::to_string(line) + ": malformed \\uxxxx encoding");
      }
      char32_t cp = 0;
      for (int k = 1; k <= 4; ++k) {
        const int h = HexValue(s[i + k]);
        if (h < 0)
          return Error("properties: line " + std::to_string(line) + ": malformed \\uxxxx encoding");
        cp = cp * 16 + static_cast<char32_t>(h);
      }
      i += 4;
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        flush_high();
        pending_high = cp;
      } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
        if (pending_high != 0) {
          utf8::Append(out, 0x10000 + ((pending_high - 0xD800) << 10) + (cp - 0xDC00));
          pending_high = 0;
        } else {
          utf8::Append(out, 0xFFFD);
        }
      } else {
        flush_high();
        utf8::Append(out, cp);
      }
      continue;
    }
    flush_high();
    switch (c) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'f':
        out += '\f';
        break;
      default:
        out += c;
    }
  }
  flush_high();
  return out;
}

// True when the line ends in an odd number of backslashes: it continues.
bool Continues(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[line.size() - 1 - n] == '\\') ++n;
  return n % 2 == 1;
}

std::string Escape(std::string_view s, bool is_key) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\f':
        out += "\\f";
        break;
      case ' ':
        out += (is_key || i == 0) ? "\\ " : " ";
        break;
      case '=':
      case ':':
      case '#':
      case '!':
        if (is_key || i == 0) out += '\\';
        out += c;
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += "\\u00";
          AppendHex(out, static_cast<unsigned char>(c), 2, /*upper=*/true);
        } else {
          out += c;
        }
    }
  }
  return out;
}

}  // namespace

Result<Map> DecodeProperties(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const std::vector<std::string_view> lines = SplitLines(text);
  Map map;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::size_t line_no = n + 1;
    std::string_view line = lines[n];
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#' || line.front() == '!') continue;
    std::string logical(line);
    while (Continues(logical) && n + 1 < lines.size()) {
      logical.pop_back();
      std::string_view next = lines[++n];
      while (!next.empty() && IsBlank(next.front())) next.remove_prefix(1);
      logical += next;
    }
    if (Continues(logical)) logical.pop_back();  // a continuation at the end of the file
    // The key ends at the first unescaped '=', ':' or blank.
    std::size_t i = 0;
    while (i < logical.size()) {
      if (logical[i] == '\\') {
        i += 2;
        continue;
      }
      if (logical[i] == '=' || logical[i] == ':' || IsBlank(logical[i])) break;
      ++i;
    }
    if (i > logical.size()) i = logical.size();
    const std::string_view raw_key = std::string_view(logical).substr(0, i);
    while (i < logical.size() && IsBlank(logical[i])) ++i;
    if (i < logical.size() && (logical[i] == '=' || logical[i] == ':')) ++i;
    while (i < logical.size() && IsBlank(logical[i])) ++i;
    Result<std::string> key = Unescape(raw_key, line_no);
    if (!key.ok()) return key.error();
    Result<std::string> value = Unescape(std::string_view(logical).substr(i), line_no);
    if (!value.ok()) return value.error();
    InsertPath(map, LowerKey(key.value()), Value::Text(std::move(value).value()));
  }
  return map;
}

std::string EncodeProperties(const Map& map) {
  std::string out;
  for (const auto& [key, value] : Flatten(map)) {
    const std::string text = Escape(FlatText(*value), /*is_key=*/false);
    out += Escape(key, /*is_key=*/true);
    out += text.empty() ? " =" : " = " + text;
    out += '\n';
  }
  return out;
}

}  // namespace brindle::config

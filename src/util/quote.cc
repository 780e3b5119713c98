/*
 * Turns text into a form that shows each odd byte or character visibly. The functions walk the
 * text with utf8::Decode, and AppendEscaped picks the form of one character. Bytes that do not
 * decode bypass it and become \x with two digits, so they stay distinct from real characters.
 */
#include "util/quote.h"

#include "util/strings.h"
#include "util/utf8.h"

namespace brindle {
namespace {

// Appends one character in escaped form; `quote` is the delimiter that needs a backslash.
void AppendEscaped(std::string& out, char32_t cp, std::string_view raw, char quote) {
  if (cp == static_cast<char32_t>(quote) || cp == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(cp));
    return;
  }
  if (utf8::IsPrint(cp)) {
    // An empty raw means the caller has no source bytes, so the character is encoded here.
    // QuoteChar relies on this: byte 0xE9 comes out as the two bytes C3 A9.
    if (raw.empty()) {
      utf8::Append(out, cp);
    } else {
      out.append(raw);
    }
    return;
  }
  switch (cp) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (cp < 0x20 || cp == 0x7F) {
    out += "\\x";
    AppendHex(out, cp, 2);
  } else if (cp < 0x10000) {
    out += "\\u";
    AppendHex(out, cp, 4);
  } else {
    out += "\\U";
    AppendHex(out, cp, 8);
  }
}

// Back-quotes have no escapes, so a word holding a back-quote, a line break or an invalid byte
// must go to QuoteText. Tabs and backslashes pass as they are.
bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t cp = utf8::Decode(s, i, &len);
    i += len;
    if (cp == utf8::kInvalid || cp == 0xFEFF || cp == '`' || cp == 0x7F) return false;
    if (cp < 0x20 && cp != '\t') return false;
  }
  return true;
}

}  // namespace

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    const char32_t cp = utf8::Decode(text, i, &len);
    if (cp == utf8::kInvalid) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(text[i]), 2);
    } else {
      AppendEscaped(out, cp, text.substr(i, len), '"');
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string EscapeControls(std::string_view text) {
  auto escaped = [](char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           cp == utf8::kInvalid;
  };
  std::string out;
  // Unescaped stretches are copied in one piece when the next escape, or the end, is reached.
  std::size_t copied = 0;  // text before this is in `out` already
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    const char32_t cp = utf8::Decode(text, i, &len);
    if (escaped(cp)) {
      out.append(text.substr(copied, i - copied));
      if (cp == utf8::kInvalid) {
        out += "\\x";
        AppendHex(out, static_cast<unsigned char>(text[i]), 2);
      } else {
        AppendEscaped(out, cp, {}, '"');  // never a quote here: nothing is quoted
      }
      copied = i + len;
    }
    i += len;
  }
  // An escape at index 0 still moves copied to at least 1, so zero means nothing was escaped.
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string QuoteChar(unsigned char c) {
  std::string out = "'";
  AppendEscaped(out, c, {}, '\'');
  out.push_back('\'');
  return out;
}

std::string QuoteWordList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += CanBackquote(words[i]) ? "`" + words[i] + "`" : QuoteText(words[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace brindle

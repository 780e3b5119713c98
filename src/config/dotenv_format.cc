// dotenv settings files (.env, .dotenv): NAME=value lines. Hand-written: Debian
// ships no C or C++ library for this line format. Values are read literally, with
// no ${VAR} expansion, so that a setting never depends on the reader's environment.
// Dotted names stand for nested maps; all values read back as text.
#include <algorithm>
#include <string>

#include "config/flat_text.h"
#include "config/formats.h"
#include "util/strings.h"

namespace brindle::config {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

Error LineError(std::size_t line, const std::string& what) {
  return Error("dotenv: line " + std::to_string(line) + ": " + what);
}

// Says whether a value can stand bare. An empty text cannot, so it is written as ''. Blanks, '#',
// '$' and quotes are refused, while a backslash passes because bare values are read literally:
// C:\dir stays as it is. Bytes from 0x80 up pass too, which leaves UTF-8 letters unquoted.
bool IsSafeUnquoted(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.' || c == '/' || c == ':' || c == '@' ||
                    c == '+' || c == ',' || c == '\\' || static_cast<unsigned char>(c) >= 0x80;
    if (!ok) return false;
  }
  return true;
}

// Picks the plainest of three forms: abc stays bare, "a b" becomes 'a b', and it's $5 becomes
// "it's \$5". Single quotes have no escapes in the reader, so a value holding one, or a control
// character, needs the double-quoted form.
std::string QuoteValue(std::string_view s) {
  if (IsSafeUnquoted(s)) return std::string(s);
  bool has_special = false;
  for (char c : s) {
    // The cast matters where char is signed: without it every UTF-8 byte would be negative and
    // count as a control character.
    if (c == '\'' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) has_special = true;
  }
  if (!has_special) return "'" + std::string(s) + "'";
  std::string out = "\"";
  for (char c : s) {
    if (AppendBackslashEscape(out, c)) continue;
    if (c == '$') out += '\\';  // no expansion inside the quotes
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

Result<Map> DecodeDotenv(std::string_view text) {
  // A UTF-8 byte order mark would otherwise become part of the first name.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Map map;
  std::size_t pos = 0;
  std::size_t line_no = 0;
  while (pos < text.size()) {
    ++line_no;
    std::size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = TrimBlanks(text.substr(pos, end - pos));
    // The two tests take \r\n, \r or \n as a single line end. Of "\n\n" only the first goes, so
    // the empty line still gets its number.
    pos = end;
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
    if (line.empty() || line.front() == '#') continue;
    if (line.substr(0, 7) == "export " || line.substr(0, 7) == "export\t")
      line = TrimBlanks(line.substr(7));
    // The first '=' splits the line and later ones belong to the value: A=b=c gives b=c.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return LineError(line_no, "expected NAME=value");
    const std::string_view name = TrimBlanks(line.substr(0, eq));
    if (name.empty()) return LineError(line_no, "missing variable name");
    std::string_view rest = line.substr(eq + 1);
    while (!rest.empty() && IsBlank(rest.front())) rest.remove_prefix(1);
    std::string value;
    if (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) {
      // A quoted value may run over several lines, up to its closing quote.
      const char quote = rest.front();
      // The scan moves from the line to the whole text, since the value may run past the line. As
      // rest is a view into text, the pointer difference is the index of the opening quote.
      std::size_t i = static_cast<std::size_t>(rest.data() - text.data()) + 1;
      bool closed = false;
      for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c == quote) {
          closed = true;
          break;
        }
        if (c == '\n') ++line_no;
        // Taking the escaped character here, with ++i, keeps \" from closing the value. A
        // backslash that ends the text has nothing to escape and is kept as a plain character.
        if (quote == '"' && c == '\\' && i + 1 < text.size()) {
          const char e = text[++i];
          switch (e) {
            case 'n':
              value += '\n';
              break;
            case 'r':
              value += '\r';
              break;
            case 't':
              value += '\t';
              break;
            case '"':
            case '\\':
            case '$':
              value += e;
              break;
            // An unknown escape keeps its backslash: \d stays \d.
            default:
              value += '\\';
              value += e;
          }
          continue;
        }
        value += c;
      }
      if (!closed) return LineError(line_no, "unterminated quoted value");
      // After the closing quote only blanks and a comment may follow.
      std::size_t after_end = text.find_first_of("\r\n", i + 1);
      if (after_end == std::string_view::npos) after_end = text.size();
      const std::string_view after = TrimBlanks(text.substr(i + 1, after_end - i - 1));
      if (!after.empty() && after.front() != '#')
        return LineError(line_no, "unexpected text after quoted value");
      // pos still points past the line that opened the quote. Unless it moves on, the later lines
      // of the value would be read as settings.
      pos = after_end;
      if (pos < text.size() && text[pos] == '\r') ++pos;
      if (pos < text.size() && text[pos] == '\n') ++pos;
    } else {
      // An unquoted value ends at a " #" comment.
      const std::size_t comment = rest.find(" #");
      const std::size_t tab_comment = rest.find("\t#");
      // npos is the largest size_t, so the minimum is the earlier comment, or npos when there is
      // none, and substr then takes everything. A '#' with no blank before it stays: a#b # c gives
      // a#b.
      const std::size_t cut = std::min(comment, tab_comment);
      value = std::string(TrimBlanks(rest.substr(0, cut)));
    }
    InsertPath(map, LowerKey(name), Value::Text(std::move(value)));
  }
  return map;
}

// Types do not survive the round trip: a list of a and b is written as a,b and reads back as that
// one text.
std::string EncodeDotenv(const Map& map) {
  std::string out;
  for (const auto& [key, value] : Flatten(map)) {
    out += key;
    out += '=';
    out += QuoteValue(FlatText(*value));
    out += '\n';
  }
  return out;
}

}  // namespace brindle::config

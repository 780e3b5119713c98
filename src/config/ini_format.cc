// INI settings files: [section] headers and key = value lines. Hand-written: the
// Debian INI reader (inih) is built with a 200-byte line limit and breaks longer
// values such as tokens, and it has no writer. Keys before the first section are
// top-level; a section "a.b" is the nested map a -> b; values read back as text.
// A value in double quotes may hold escapes; an unquoted value ends at " ;" or " #".
#include <string>

#include "config/flat_text.h"
#include "config/formats.h"
#include "util/strings.h"

namespace brindle::config {
namespace {

Error LineError(std::size_t line, const std::string& what) {
  return Error("ini: line " + std::to_string(line) + ": " + what);
}

// Walks the dotted name from root, creating levels as needed, and returns a pointer into root. For
// "a.b" it enters a, then b. Naming a section again returns the same map, so its keys add up. A
// plain value in the way is replaced by a map: after a = 1, the header [a.b] drops the 1.
Map* SectionMap(Map& root, std::string_view dotted) {
  Map* current = &root;
  while (true) {
    const std::size_t dot = dotted.find('.');
    Value& next = (*current)[std::string(dotted.substr(0, dot))];
    if (!next.is_map()) next = Value::OfMap({});
    current = &next.map;
    if (dot == std::string_view::npos) return current;
    dotted.remove_prefix(dot + 1);
  }
}

// Finds values that the decoder would trim, cut at a comment or take for a quoted one. An empty
// value needs no quotes, since "key =" reads back as empty.
bool NeedsQuotes(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.front() == '"' || s.front() == '\'') return true;
  if (s.find(" ;") != std::string_view::npos || s.find(" #") != std::string_view::npos) return true;
  if (s.front() == ';' || s.front() == '#') return true;
  // Tab counts as a control character, so this also covers a tab before ';' or '#', where the
  // decoder cuts.
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Backslashes alone do not call for quotes, because the decoder handles escapes inside quotes
// only: C:\dir is written as it is.
std::string QuoteValue(std::string_view s) {
  if (!NeedsQuotes(s)) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    if (!AppendBackslashEscape(out, c)) out += c;
  }
  out += '"';
  return out;
}

void WriteEntries(std::string& out, const Map& map) {
  for (const auto& [key, value] : map) {
    if (value.is_map() || value.is_null()) continue;
    const std::string text = QuoteValue(FlatText(value));
    out += key;
    out += text.empty() ? " =" : " = " + text;
    out += '\n';
  }
}

// Writes each parent before its children, with a header even when it has no entries of its own.
// The map a -> b -> x = 1 gives [a], a blank line, [a.b], then x = 1.
void WriteSections(std::string& out, const Map& map, const std::string& prefix) {
  for (const auto& [key, value] : map) {
    if (!value.is_map()) continue;
    const std::string name = prefix.empty() ? key : std::string(prefix).append(".").append(key);
    if (!out.empty()) out += '\n';
    out += "[" + name + "]\n";
    WriteEntries(out, value.map);
    WriteSections(out, value.map, name);
  }
}

}  // namespace

// Goes line by line, with section pointing at the map that receives keys until the next header. A
// key repeated in a section keeps its last value.
Result<Map> DecodeIni(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Map root;
  Map* section = &root;
  const std::vector<std::string_view> lines = SplitLines(text);
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::size_t line_no = n + 1;
    const std::string_view line = TrimBlanks(lines[n]);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const std::size_t close = line.find(']');
      if (close == std::string_view::npos) return LineError(line_no, "unclosed section header");
      const std::string_view name = TrimBlanks(line.substr(1, close - 1));
      if (name.empty()) return LineError(line_no, "empty section name");
      section = SectionMap(root, LowerKey(name));
      continue;
    }
    // The first separator of either kind splits the line, so "a = b:c" has the value b:c.
    const std::size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos) return LineError(line_no, "expected key = value");
    const std::string_view key = TrimBlanks(line.substr(0, sep));
    if (key.empty()) return LineError(line_no, "missing key");
    const std::string_view rest = TrimBlanks(line.substr(sep + 1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      bool closed = false;
      for (; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '"') {
          closed = true;
          break;
        }
        // Taking the next character together with the backslash keeps \" from closing the value.
        // An unknown escape such as \d keeps its backslash.
        if (c == '\\' && i + 1 < rest.size()) {
          const char e = rest[++i];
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
              value += e;
              break;
            default:
              value += '\\';
              value += e;
          }
          continue;
        }
        value += c;
      }
      if (!closed) return LineError(line_no, "unterminated quoted value");
      const std::string_view after = TrimBlanks(rest.substr(i + 1));
      if (!after.empty() && after.front() != ';' && after.front() != '#') {
        return LineError(line_no, "unexpected text after quoted value");
      }
    } else {
      // npos is the largest value, so min picks the earliest comment mark, or keeps the whole text
      // if there is none. The blank is required: "a#b ; note" gives a#b.
      std::size_t cut = std::min(rest.find(" ;"), rest.find(" #"));
      cut = std::min(cut, std::min(rest.find("\t;"), rest.find("\t#")));
      value = std::string(TrimBlanks(rest.substr(0, cut)));
    }
    (*section)[LowerKey(key)] = Value::Text(std::move(value));
  }
  return root;
}

std::string EncodeIni(const Map& map) {
  std::string out;
  // Top-level entries must come first, because a line after a header belongs to that section.
  WriteEntries(out, map);
  WriteSections(out, map, "");
  return out;
}

}  // namespace brindle::config

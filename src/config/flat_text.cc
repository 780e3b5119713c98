/*
 * Nested settings become flat lines here in two steps: Flatten walks the maps and yields pointers
 * to the leaves, then FlatText prints each leaf. SplitLines and AppendBackslashEscape serve the
 * reading and the quoting side. Nothing is shared between calls.
 */
#include "config/flat_text.h"

#include "config/formats.h"

namespace brindle::config {

std::string FlatText(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kText:
      return v.text;
    case Value::Kind::kInt:
      return std::to_string(v.integer);
    case Value::Kind::kFloat:
      return PlainFloat(v.number);
    case Value::Kind::kBool:
      return v.boolean ? "true" : "false";
    case Value::Kind::kList: {
      std::string out;
      for (std::size_t i = 0; i < v.list.size(); ++i) {
        if (i > 0) out += ',';
        out += FlatText(v.list[i]);
      }
      return out;
    }
    // A null or a map prints as nothing, yet inside a list it keeps its comma: a, null, b gives
    // "a,,b".
    default:
      return "";
  }
}

namespace {
void FlattenInto(const Map& map, const std::string& prefix,
                 std::vector<std::pair<std::string, const Value*>>& out) {
  for (const auto& [k, v] : map) {
    const std::string key = prefix.empty() ? k : std::string(prefix).append(".").append(k);
    if (v.is_map()) {
      FlattenInto(v.map, key, out);
    } else if (!v.is_null()) {
      // The pointer refers into the caller's map, so the result is good only while that map lives
      // unchanged.
      out.emplace_back(key, &v);
    }
  }
}
}  // namespace

std::vector<std::pair<std::string, const Value*>> Flatten(const Map& map) {
  std::vector<std::pair<std::string, const Value*>> out;
  FlattenInto(map, "", out);
  return out;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  // Only an unfinished last line is added here: "a\n" gives one line, while "a\n\nb" gives a, an
  // empty line and b.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

bool AppendBackslashEscape(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return true;
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      return false;
  }
}

}  // namespace brindle::config

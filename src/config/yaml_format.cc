// YAML settings files. Reading goes through yaml-cpp; the writer is hand-written
// because the file layout is fixed byte for byte (block style, four-space indent,
// natural key order, our own quoting rules) and yaml-cpp's emitter can neither
// force plain style nor quote the YAML 1.1 words that older readers misread.
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <re2/re2.h>

#include "config/formats.h"
#include "util/utf8.h"

namespace brindle::config {
namespace {

// Alias expansion can blow a small document up exponentially; stop well before
// memory runs out.
constexpr std::size_t kMaxNodes = 100'000;

const RE2& CoreInt() {
  static const RE2 re("[-+]?[0-9]+");
  return re;
}
// Also matches whole numbers such as "12", so ResolvePlain has to try CoreInt first or every
// integer would come back as a float.
const RE2& CoreFloat() {
  static const RE2 re(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  return re;
}

// Every plain text that a YAML 1.2 core or a YAML 1.1 reader resolves to a
// non-text: nulls, booleans (1.1's y/n/yes/no/on/off too), integers in all bases,
// base-60 numbers, floats and the special floats, timestamps.
const RE2& NonTextPattern() {
  // Used with FullMatch, so one alternative has to cover the whole text. "12:30:45" matches the
  // base-60 form, which a YAML 1.1 reader would take as 45045, while "12:30:45 daily" matches
  // none.
  static const RE2 re(
      "~|null|Null|NULL"
      "|true|True|TRUE|false|False|FALSE"
      "|y|Y|yes|Yes|YES|n|N|no|No|NO|on|On|ON|off|Off|OFF"
      "|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+"
      "|[-+]?0b[01_]+|[-+]?0[0-7_]+|[-+]?(0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]+"
      "|[-+]?[1-9][0-9_]*(:[0-5]?[0-9])+"
      R"(|[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)"
      R"(|[-+]?[0-9][0-9_]*\.[0-9_]*([eE][-+]?[0-9]+)?)"
      R"(|[-+]?\.[0-9_]+([eE][-+]?[0-9]+)?)"
      R"(|[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*)"
      R"(|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))"
      "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?"
      R"((([Tt]|[ \t]+)[0-9][0-9]?:[0-9][0-9]:[0-9][0-9](\.[0-9]*)?)"
      R"(([ \t]*(Z|[-+][0-9][0-9]?(:[0-9][0-9])?))?)?)");
  return re;
}

// Resolves a plain scalar by the YAML 1.2 core schema.
Value ResolvePlain(const std::string& s) {
  // A plain scalar with no text is a null; returning here also means that s[0] below is never read
  // from an empty string.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value::Null();
  if (s == "true" || s == "True" || s == "TRUE") return Value::Bool(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::Bool(false);
  if (RE2::FullMatch(s, CoreInt())) {
    std::int64_t i = 0;
    // std::from_chars accepts a leading "-" but not a "+", so the plus is stepped over: "+5" is
    // parsed from the "5".
    const char* begin = s.data() + (s[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(begin, s.data() + s.size(), i, 10);
    // 9223372036854775808 is one above the 64-bit maximum, so from_chars reports a range error and
    // the value becomes a float.
    if (ec == std::errc() && p == s.data() + s.size()) return Value::Int(i);
    return Value::Float(std::strtod(s.c_str(), nullptr));  // too big for 64 bits
  }
  // The prefix picks the base: "0o17" gives 15 and "0x1F" gives 31. Parsing has to reach the end
  // of the text, so "0o19" stops at the 9 and stays text, as does a number above the signed 64-bit
  // maximum.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'x')) {
    const int base = s[1] == 'o' ? 8 : 16;
    std::uint64_t u = 0;
    auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), u, base);
    if (ec == std::errc() && p == s.data() + s.size() &&
        u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Value::Int(static_cast<std::int64_t>(u));
    }
    return Value::Text(s);
  }
  if (RE2::FullMatch(s, CoreFloat())) return Value::Float(std::strtod(s.c_str(), nullptr));
  std::string_view body = s;
  // The sign is split off for the infinities only. The NaN test below looks at the full text, so
  // "-.inf" is a float but "-.nan" stays text.
  double sign = 1;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    sign = body[0] == '-' ? -1 : 1;
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return Value::Float(sign * std::numeric_limits<double>::infinity());
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    return Value::Float(std::numeric_limits<double>::quiet_NaN());
  }
  return Value::Text(s);
}

// yaml-cpp tags an untagged plain scalar "?" and a quoted one "!". That is what keeps a quoted
// "123" as text while a bare 123 becomes an integer.
Value ResolveScalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& s = node.Scalar();
  if (tag == "?") return ResolvePlain(s);
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value::Text(s);
  // Explicit core tags: take the value when it fits the tag, else keep the text.
  Value resolved = ResolvePlain(s);
  // The tag only confirms what the plain rules found and converts nothing: "!!int 7" gives 7, but
  // "!!int abc" falls through and stays the text "abc".
  if ((tag == "tag:yaml.org,2002:int" && resolved.kind == Value::Kind::kInt) ||
      (tag == "tag:yaml.org,2002:bool" && resolved.kind == Value::Kind::kBool) ||
      (tag == "tag:yaml.org,2002:null" && resolved.is_null())) {
    return resolved;
  }
  if (tag == "tag:yaml.org,2002:float") {
    if (resolved.kind == Value::Kind::kFloat) return resolved;
    // "!!float 3" resolves to the integer 3 first and is widened here, so it is kept as a float.
    if (resolved.kind == Value::Kind::kInt)
      return Value::Float(static_cast<double>(resolved.integer));
  }
  return Value::Text(s);
}

// Declared ahead because ConvertMap and ConvertNode call each other. Both draw on the same budget
// through the pointer, so it bounds the whole document and not one branch.
Error ConvertNode(const YAML::Node& node, Value* out, std::size_t* budget);

// On an error `out` may already hold the earlier entries. Both callers pass a local map and drop
// it on failure.
Error ConvertMap(const YAML::Node& node, Map* out, std::size_t* budget) {
  for (const auto& entry : node) {
    // Copies: the iterator hands out temporaries that die with the statement.
    const YAML::Node key = entry.first;
    const YAML::Node item = entry.second;
    // A null key passes this test and is stored under the empty string; sequences and maps as keys
    // are refused. Mark lines count from 0, hence the + 1 in the message.
    if (!key.IsScalar() && !key.IsNull()) {
      return Error("yaml: line " + std::to_string(key.Mark().line + 1) +
                   ": invalid map key: only scalar keys are supported");
    }
    Value value;
    if (Error e = ConvertNode(item, &value, budget)) return e;
    (*out)[LowerKey(key.IsNull() ? std::string() : key.Scalar())] = std::move(value);
  }
  return Error();
}

Error ConvertNode(const YAML::Node& node, Value* out, std::size_t* budget) {
  // Each visit costs one unit, and an aliased node is charged again every time it is reached. That
  // is how ten aliases to a list of ten scalars cost 110 units, however short the text is.
  if (*budget == 0) return Error("yaml: document too large after alias expansion");
  --*budget;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      *out = Value::Null();
      return Error();
    case YAML::NodeType::Scalar:
      *out = ResolveScalar(node);
      return Error();
    case YAML::NodeType::Sequence: {
      List list;
      for (const YAML::Node& item : node) {
        Value v;
        if (Error e = ConvertNode(item, &v, budget)) return e;
        list.push_back(std::move(v));
      }
      *out = Value::OfList(std::move(list));
      return Error();
    }
    case YAML::NodeType::Map: {
      Map map;
      if (Error e = ConvertMap(node, &map, budget)) return e;
      *out = Value::OfMap(std::move(map));
      return Error();
    }
  }
  return Error();
}

// Characters a single-quoted scalar cannot carry unchanged: line breaks and tabs
// (folded or trimmed), other controls, and code points YAML does not allow raw.
bool NeedsDoubleQuotes(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t cp = utf8::Decode(s, i, &len);
    // An invalid sequence returns at once, so the loop only steps over characters that were
    // decoded.
    if (cp == utf8::kInvalid || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) ||
        cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
      return true;
    }
    i += len;
  }
  return false;
}

// Characters that force quotes when they come first. YAML allows "-", "?" and ":" to start some
// plain scalars, but they are quoted regardless: "-x" is written as '-x' and reads back the same.
bool IsIndicator(char c) {
  switch (c) {
    case '-':
    case '?':
    case ':':
    case ',':
    case '[':
    case ']':
    case '{':
    case '}':
    case '#':
    case '&':
    case '*':
    case '!':
    case '|':
    case '>':
    case '\'':
    case '"':
    case '%':
    case '@':
    case '`':
      return true;
    default:
      return false;
  }
}

// The text must not be empty, since front() and back() are read; YamlQuote has dealt with empty
// text before it calls this. Inside a plain scalar ": " would start a mapping value and " #" a
// comment.
bool PlainImpossible(std::string_view s) {
  if (IsIndicator(s.front())) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  return s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos;
}

std::string DoubleQuoted(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    const char32_t cp = utf8::Decode(s, i, &len);
    if (cp == utf8::kInvalid) {
      // An undecodable byte is escaped alone and the loop moves on by one byte, whatever length
      // was reported. For 0xFF both halves are 15, which gives \xFF.
      const auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
      i += 1;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case 0:
        out += "\\0";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0x1B:
        out += "\\e";
        break;
      case 0x85:
        out += "\\N";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        // Controls with a short escape were handled by the cases above; the rest get two hex
        // digits, so 0x7F becomes \x7F.
        if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F)) {
          out += "\\x";
          out += kHex[(cp >> 4) & 15];
          out += kHex[cp & 15];
        } else if (cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) {
          out += "\\u";
          // Takes four bits at a time from the top: 0xFEFF gives F, E, F, F. The three code points
          // that get here all fit in four digits.
          for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

// The only escape in this style is a doubled quote, so 'tis becomes '''tis'. Text with line breaks
// or controls must go to DoubleQuoted instead.
std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string YamlFloat(double d) {
  if (std::isnan(d)) return ".nan";
  if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  char buf[64];
  // Without a precision, to_chars writes the shortest text that parses back to the same double.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, p);
  // Keep it a float when read back: a whole number needs its ".0".
  if (s.find('.') == std::string::npos) {
    // The ".0" goes before an exponent, not after it: "3" becomes "3.0" and "1e+22" becomes
    // "1.0e+22".
    const std::size_t e = s.find_first_of("eE");
    s.insert(e == std::string::npos ? s.size() : e, ".0");
  }
  return s;
}

// The collection cases serve empty collections only, as the emitters write the others as blocks.
// "null" is reached from lists, where an item keeps its place; SortedEntries drops nulls from
// maps.
std::string ScalarText(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kText:
      return YamlQuote(v.text);
    case Value::Kind::kInt:
      return std::to_string(v.integer);
    case Value::Kind::kFloat:
      return YamlFloat(v.number);
    case Value::Kind::kBool:
      return v.boolean ? "true" : "false";
    case Value::Kind::kMap:
      return "{}";
    case Value::Kind::kList:
      return "[]";
  }
  return "";
}

// A map without its null entries; nulls mean "absent" and are never written.
std::vector<std::pair<std::string, const Value*>> SortedEntries(const Map& map) {
  // The entries point into `map`, which has to outlive them and stay unchanged while they are
  // used.
  std::vector<std::pair<std::string, const Value*>> entries;
  for (const auto& [k, v] : map) {
    if (!v.is_null()) entries.emplace_back(k, &v);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return NaturalLess(a.first, b.first); });
  return entries;
}

void EmitMap(std::string& out, const Map& map, std::size_t indent);
void EmitList(std::string& out, const List& list, std::size_t indent);

// Emits a block collection at `indent + 2` and puts "- " at `indent` in front of its
// first line, so a collection inside a list starts on the dash's line.
template <typename Emit>
void EmitUnderDash(std::string& out, std::size_t indent, Emit emit) {
  // The inner text must begin with indent + 2 spaces, so callers pass only collections that emit
  // at least one line. The replacement has the same width: at indent 4, six spaces become four and
  // "- ", and the following lines stay aligned.
  std::string inner;
  emit(inner, indent + 2);
  inner.replace(0, indent + 2, std::string(indent, ' ') + "- ");
  out += inner;
}

// A map whose entries are all null counts as empty. Written as a block it would leave "key:" with
// nothing below, which reads back as null and not as a map. A list of nulls is not empty, since
// its items are written.
bool IsEmptyCollection(const Value& v) {
  return (v.is_map() && SortedEntries(v.map).empty()) || (v.is_list() && v.list.empty());
}

void EmitList(std::string& out, const List& list, std::size_t indent) {
  for (const Value& item : list) {
    if (item.is_map() && !IsEmptyCollection(item)) {
      EmitUnderDash(out, indent, [&](std::string& o, std::size_t in) { EmitMap(o, item.map, in); });
    } else if (item.is_list() && !item.list.empty()) {
      EmitUnderDash(out, indent,
                    [&](std::string& o, std::size_t in) { EmitList(o, item.list, in); });
    } else {
      out.append(indent, ' ');
      out += "- ";
      out += item.is_map() ? "{}" : ScalarText(item);
      out += '\n';
    }
  }
}

// Writes one entry per line and puts nested blocks four columns deeper: a map a holding b = 1
// gives "a:" and then "    b: 1". Keys go through YamlQuote too, so a key such as "on" is quoted
// and stays text.
void EmitMap(std::string& out, const Map& map, std::size_t indent) {
  for (const auto& [key, value] : SortedEntries(map)) {
    out.append(indent, ' ');
    out += YamlQuote(key);
    out += ':';
    if (value->is_map() && !IsEmptyCollection(*value)) {
      out += '\n';
      EmitMap(out, value->map, indent + 4);
    } else if (value->is_list() && !value->list.empty()) {
      out += '\n';
      EmitList(out, value->list, indent + 4);
    } else {
      out += ' ';
      out += value->is_map() ? "{}" : ScalarText(*value);
      out += '\n';
    }
  }
}

}  // namespace

// Empty text counts because a reader takes an empty plain scalar for null.
bool YamlLooksLikeNonText(std::string_view text) {
  return text.empty() || RE2::FullMatch(text, NonTextPattern());
}

std::string YamlQuote(std::string_view text) {
  // The order matters: this test also catches empty text, which PlainImpossible cannot take, and
  // control characters, which single quotes cannot carry. So "yes" gets double quotes, "#x" gets
  // single quotes and "hello" is written bare.
  if (NeedsDoubleQuotes(text) || YamlLooksLikeNonText(text)) return DoubleQuoted(text);
  if (PlainImpossible(text)) return SingleQuoted(text);
  return std::string(text);
}

// Compares runs of digits by value and everything else by byte, so "item2" comes before "item10".
// Equal strings give false both ways, as std::sort requires.
bool NaturalLess(std::string_view a, std::string_view b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ie = i;
      while (ie < a.size() && digit(a[ie])) ++ie;
      std::size_t je = j;
      while (je < b.size() && digit(b[je])) ++je;
      // Leading zeros are skipped, but the last digit is kept, so "000" is compared as "0".
      std::size_t ia = i;
      while (ia + 1 < ie && a[ia] == '0') ++ia;
      std::size_t jb = j;
      while (jb + 1 < je && b[jb] == '0') ++jb;
      // With the zeros gone, the longer run is the larger number, and runs of equal length compare
      // correctly as text. Nothing is converted to an integer, so a run of any length cannot
      // overflow.
      if (ie - ia != je - jb) return ie - ia < je - jb;
      const int c = a.substr(ia, ie - ia).compare(b.substr(jb, je - jb));
      if (c != 0) return c < 0;
      if (ie - i != je - j) return ie - i < je - j;  // same value: fewer zeros first
      i = ie;
      j = je;
      continue;
    }
    // The casts make bytes above 0x7F sort after ASCII even where char is signed.
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  return i == a.size() && j < b.size();
}

Result<Map> DecodeYaml(std::string_view text) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    // An empty file, or one with only comments, is a valid file without settings and not an error.
    if (!root.IsDefined() || root.IsNull()) return Map{};
    if (!root.IsMap()) {
      return Error("yaml: line " + std::to_string(root.Mark().line + 1) +
                   ": the document is not a mapping");
    }
    Map map;
    std::size_t budget = kMaxNodes;
    // The root is known to be a map, so ConvertMap is called directly and the root itself costs no
    // budget.
    if (Error e = ConvertMap(root, &map, &budget)) return e;
    return map;
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

std::string EncodeYaml(const Map& map) {
  std::string out;
  EmitMap(out, map, 0);
  // Nothing is emitted when the map is empty or holds only nulls. "{}" keeps the file a mapping,
  // which DecodeYaml reads back as an empty map.
  if (out.empty()) out = "{}\n";
  return out;
}

}  // namespace brindle::config

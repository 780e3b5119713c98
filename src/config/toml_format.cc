// TOML settings files, through toml11.
#include <toml.hpp>

#include <sstream>
#include <string>

#include "config/formats.h"
#include "util/utf8.h"

namespace brindle::config {
namespace {

using TomlValue = toml::basic_value<toml::discard_comments, std::map, std::vector>;

// The root table is depth 0 and each array or table adds one, so values at depth 512 still convert
// and depth 513 is refused. This bounds the recursion in FromToml.
constexpr int kMaxDepth = 512;

// Recurses into arrays and tables. The first error from a nested item is returned as it is, and
// the list or map built so far is dropped.
Result<Value> FromToml(const TomlValue& t, int depth) {
  if (depth > kMaxDepth) return Error("toml: nesting too deep");
  switch (t.type()) {
    case toml::value_t::empty:
      return Value::Null();
    case toml::value_t::boolean:
      return Value::Bool(t.as_boolean());
    case toml::value_t::integer:
      return Value::Int(t.as_integer());
    case toml::value_t::floating:
      return Value::Float(t.as_floating());
    case toml::value_t::string:
      return Value::Text(t.as_string().str);
    case toml::value_t::offset_datetime:
    case toml::value_t::local_datetime:
    case toml::value_t::local_date:
    case toml::value_t::local_time: {
      // Dates have no type of their own here; keep their TOML text.
      return Value::Text(toml::format(t));
    }
    case toml::value_t::array: {
      List list;
      for (const TomlValue& item : t.as_array()) {
        Result<Value> v = FromToml(item, depth + 1);
        if (!v.ok()) return v.error();
        list.push_back(std::move(v).value());
      }
      return Value::OfList(std::move(list));
    }
    case toml::value_t::table: {
      Map map;
      for (const auto& [k, item] : t.as_table()) {
        Result<Value> v = FromToml(item, depth + 1);
        if (!v.ok()) return v.error();
        // Keys that differ only in case fall together here, and the last one visited wins. The
        // std::map table iterates in byte order, capitals first, so with both "Port" and "port"
        // the value of "port" stays.
        map[LowerKey(k)] = std::move(v).value();
      }
      return Value::OfMap(std::move(map));
    }
  }
  return Value::Null();
}

// TOML has no null: null entries are left out of tables and arrays.
TomlValue ToToml(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return TomlValue();
    case Value::Kind::kText:
      return TomlValue(v.text);
    case Value::Kind::kInt:
      return TomlValue(v.integer);
    case Value::Kind::kFloat:
      return TomlValue(v.number);
    case Value::Kind::kBool:
      return TomlValue(v.boolean);
    case Value::Kind::kMap: {
      TomlValue::table_type table;
      for (const auto& [k, item] : v.map) {
        if (!item.is_null()) table.emplace(k, ToToml(item));
      }
      return TomlValue(table);
    }
    case Value::Kind::kList: {
      TomlValue::array_type array;
      for (const Value& item : v.list) {
        // Leaving out a null moves later items forward: [1, null, 3] is written as [1, 3].
        if (!item.is_null()) array.push_back(ToToml(item));
      }
      return TomlValue(array);
    }
  }
  return TomlValue();
}

// A TOML document is UTF-8 throughout. toml11 3.7 reports a bad sequence in a
// string from an iterator into another buffer and reads past its end, so bad
// bytes are refused before it sees them.
Error CheckUtf8(std::string_view text) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // Counting line feeds in this branch alone is enough, since no byte of a multi-byte UTF-8
    // sequence is below 0x80.
    if (b < 0x80) {
      line += b == '\n' ? 1 : 0;
      ++i;
      continue;
    }
    std::size_t len = 1;
    if (utf8::Decode(text, i, &len) == utf8::kInvalid)
      return Error("toml: line " + std::to_string(line) + ": not UTF-8");
    i += len;
  }
  // A default Error means success; DecodeToml tests the result as a bool and goes on when it is
  // false.
  return Error();
}

}  // namespace

// The UTF-8 check must stay ahead of the parse. Syntax errors, which toml11 throws, become an
// Error in the catch below.
Result<Map> DecodeToml(std::string_view text) {
  if (Error bad = CheckUtf8(text)) return bad;
  try {
    std::istringstream in{std::string(text)};
    // "config" is the source name toml11 puts in its error messages.
    const TomlValue root = toml::parse<toml::discard_comments, std::map, std::vector>(in, "config");
    Result<Value> v = FromToml(root, 0);
    if (!v.ok()) return v.error();
    // The root of a TOML document is a table, so FromToml has filled `map`.
    return std::move(v).value().map;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

Result<std::string> EncodeToml(const Map& map) {
  try {
    std::ostringstream out;
    // The map is wrapped in a Value so that ToToml handles the root like a nested table.
    out << ToToml(Value::OfMap(map));
    return out.str();
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace brindle::config

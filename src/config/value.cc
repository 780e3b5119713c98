/*
 * Compares configuration values deeply, lower-cases keys and builds nested maps from dotted keys.
 * LowerKeys and LowerValue call each other, so maps inside lists are reached too, and both build
 * new values and leave their input unchanged.
 */
#include "config/value.h"

#include <cmath>

namespace brindle::config {

bool operator==(const Value& a, const Value& b) {
  // The kind decides first, so Int(1) and Float(1.0) are different values.
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kText:
      return a.text == b.text;
    case Value::Kind::kInt:
      return a.integer == b.integer;
    case Value::Kind::kFloat:
      // NaN is not equal to itself under ==, so without the second test a value holding NaN would
      // differ from its own copy.
      return a.number == b.number || (std::isnan(a.number) && std::isnan(b.number));
    case Value::Kind::kBool:
      return a.boolean == b.boolean;
    case Value::Kind::kMap:
      return a.map == b.map;
    case Value::Kind::kList:
      return a.list == b.list;
  }
  return false;
}

std::string LowerKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

namespace {
Value LowerValue(const Value& v) {
  if (v.is_map()) return Value::OfMap(LowerKeys(v.map));
  if (v.is_list()) {
    List out;
    out.reserve(v.list.size());
    for (const Value& item : v.list) out.push_back(LowerValue(item));
    return Value::OfList(std::move(out));
  }
  return v;
}
}  // namespace

Map LowerKeys(const Map& in) {
  Map out;
  for (const auto& [k, v] : in) out[LowerKey(k)] = LowerValue(v);
  return out;
}

void InsertPath(Map& root, std::string_view dotted_key, Value value) {
  Map* current = &root;
  while (true) {
    const std::size_t dot = dotted_key.find('.');
    if (dot == std::string_view::npos) {
      (*current)[std::string(dotted_key)] = std::move(value);
      return;
    }
    Value& next = (*current)[std::string(dotted_key.substr(0, dot))];
    // A scalar in the way is lost: with a = 5 present, inserting "a.b" replaces the 5 with a map
    // holding b.
    if (!next.is_map()) next = Value::OfMap({});
    current = &next.map;
    dotted_key.remove_prefix(dot + 1);
  }
}

}  // namespace brindle::config

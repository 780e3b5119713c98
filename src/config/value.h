// A configuration value as read from a settings file or set during a run.
//
// Values keep the type they were read with (text, integer, float, bool, null, nested
// map, list) so that keys the program does not know survive every write unchanged.
// Map keys are stored lower-cased by the readers. Plain data: copy freely; concurrent
// reads of one value are safe, concurrent writes are not.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::config {

struct Value;
using Map = std::map<std::string, Value>;
using List = std::vector<Value>;

struct Value {
  enum class Kind { kNull, kText, kInt, kFloat, kBool, kMap, kList };

  Kind kind = Kind::kNull;
  std::string text;
  std::int64_t integer = 0;
  double number = 0;
  bool boolean = false;
  Map map;
  List list;

  static Value Null() { return Value{}; }
  static Value Text(std::string s) {
    Value v;
    v.kind = Kind::kText;
    v.text = std::move(s);
    return v;
  }
  static Value Int(std::int64_t i) {
    Value v;
    v.kind = Kind::kInt;
    v.integer = i;
    return v;
  }
  static Value Float(double d) {
    Value v;
    v.kind = Kind::kFloat;
    v.number = d;
    return v;
  }
  static Value Bool(bool b) {
    Value v;
    v.kind = Kind::kBool;
    v.boolean = b;
    return v;
  }
  static Value OfMap(Map m) {
    Value v;
    v.kind = Kind::kMap;
    v.map = std::move(m);
    return v;
  }
  static Value OfList(List l) {
    Value v;
    v.kind = Kind::kList;
    v.list = std::move(l);
    return v;
  }

  bool is_null() const { return kind == Kind::kNull; }
  bool is_map() const { return kind == Kind::kMap; }
  bool is_list() const { return kind == Kind::kList; }

  friend bool operator==(const Value& a, const Value& b);
};

// ASCII lower-casing, the form in which keys are stored and compared.
std::string LowerKey(std::string_view key);
// Lower-cases the keys of a map and of every map nested in it (lists included).
// When two keys differ only in case, the later one in key order wins.
Map LowerKeys(const Map& in);
// Splits "a.b.c" into its path parts and inserts `value` there, turning any
// non-map on the way into a map. Used by the flat formats whose dotted keys stand
// for nesting.
void InsertPath(Map& root, std::string_view dotted_key, Value value);

}  // namespace brindle::config

// JSON settings files, through nlohmann-json.
#include <nlohmann/json.hpp>

#include "config/formats.h"

namespace brindle::config {
namespace {

// Keeps the depth of recursion bounded for hostile input.
constexpr int kMaxDepth = 512;

// Converts recursively, counting depth from 0 at the document. An error at any level is passed
// straight up and the partly built value is dropped.
Result<Value> FromJson(const nlohmann::json& j, int depth) {
  if (depth > kMaxDepth) return Error("json: nesting too deep");
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value::Null();
    case nlohmann::json::value_t::boolean:
      return Value::Bool(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value::Int(j.get<std::int64_t>());
    // The parser gives this type to integers without a minus sign. Those up to INT64_MAX stay
    // integers; larger ones become floats and may lose low digits, as 18446744073709551615 does.
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX))
        return Value::Int(static_cast<std::int64_t>(u));
      return Value::Float(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value::Float(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value::Text(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      List list;
      for (const auto& item : j) {
        Result<Value> v = FromJson(item, depth + 1);
        if (!v.ok()) return v.error();
        list.push_back(std::move(v).value());
      }
      return Value::OfList(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      Map map;
      for (const auto& [k, item] : j.items()) {
        Result<Value> v = FromJson(item, depth + 1);
        if (!v.ok()) return v.error();
        // If LowerKey makes two names equal, the one visited last wins. nlohmann::json visits
        // members in sorted order, not in the order of the file.
        map[LowerKey(k)] = std::move(v).value();
      }
      return Value::OfMap(std::move(map));
    }
    default:
      return Error("json: unsupported value");
  }
}

// A null member of a map is left out with its key, but a null in a list is kept so that the later
// items hold their positions.
nlohmann::json ToJson(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return nullptr;
    case Value::Kind::kText:
      return v.text;
    case Value::Kind::kInt:
      return v.integer;
    case Value::Kind::kFloat:
      return v.number;
    case Value::Kind::kBool:
      return v.boolean;
    case Value::Kind::kMap: {
      nlohmann::json obj = nlohmann::json::object();
      for (const auto& [k, item] : v.map) {
        if (!item.is_null()) obj[k] = ToJson(item);
      }
      return obj;
    }
    case Value::Kind::kList: {
      nlohmann::json arr = nlohmann::json::array();
      for (const Value& item : v.list) arr.push_back(ToJson(item));
      return arr;
    }
  }
  return nullptr;
}

}  // namespace

Result<Map> DecodeJson(std::string_view text) {
  // parse() throws on blank input, so an empty file is turned into empty settings first.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Map{};
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  // A document that is just null also counts as empty settings; other documents that are not
  // objects are errors.
  if (j.is_null()) return Map{};
  if (!j.is_object()) return Error("json: the document is not an object");
  Result<Value> v = FromJson(j, 0);
  if (!v.ok()) return v.error();
  return std::move(v).value().map;
}

Result<std::string> EncodeJson(const Map& map) {
  try {
    // Invalid UTF-8 in a text would make dump() throw; replace it instead.
    return ToJson(Value::OfMap(map)).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
           "\n";
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

}  // namespace brindle::config

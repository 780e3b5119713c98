// Readable failure output for configuration values in tests.
#pragma once

#include <ostream>

#include "config/formats.h"
#include "config/value.h"

namespace brindle::config {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Value; elsewhere a failed comparison would not print through it.
inline void PrintTo(const Value& v, std::ostream* os) {
  switch (v.kind) {
    case Value::Kind::kNull:
      *os << "null";
      return;
    // The quoting keeps kinds apart in a failure message: the text 12345 prints as text("12345"),
    // the integer as int(12345).
    case Value::Kind::kText:
      *os << "text(" << YamlQuote(v.text) << ")";
      return;
    case Value::Kind::kInt:
      *os << "int(" << v.integer << ")";
      return;
    case Value::Kind::kFloat:
      *os << "float(" << v.number << ")";
      return;
    case Value::Kind::kBool:
      *os << (v.boolean ? "true" : "false");
      return;
    case Value::Kind::kList:
      *os << "[";
      // The separator follows the last item too: a list of 1 and 2 prints as [int(1), int(2), ].
      for (const Value& item : v.list) {
        PrintTo(item, os);
        *os << ", ";
      }
      *os << "]";
      return;
    case Value::Kind::kMap:
      *os << "{";
      for (const auto& [k, item] : v.map) {
        *os << k << ": ";
        PrintTo(item, os);
        *os << ", ";
      }
      *os << "}";
      return;
  }
}

}  // namespace brindle::config

// Shared pieces of the hand-written line formats (properties, dotenv, ini): how a
// value prints as a line's text, and flattening nested maps into dotted keys.
// Pure functions, safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "config/value.h"

namespace brindle::config {

// A scalar's text as the lookup would give it; lists join their items with ",".
std::string FlatText(const Value& v);

// Leaves of a map as (dotted key, value) pairs in key order; nulls are left out,
// empty maps too (flat formats cannot hold them).
std::vector<std::pair<std::string, const Value*>> Flatten(const Map& map);

// Splits text into lines at \n, \r\n or \r.
std::vector<std::string_view> SplitLines(std::string_view text);

}  // namespace brindle::config

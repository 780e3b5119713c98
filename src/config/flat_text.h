// Shared pieces of the hand-written text formats (properties, dotenv, ini, HCL):
// how a value prints as a line's text, flattening nested maps into dotted keys,
// and the common backslash escapes.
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

// The backslash escapes every double-quoted form here shares (dotenv, ini, HCL):
// appends the escape of a quote, backslash, \n, \r or \t and returns true;
// returns false, appending nothing, for any other byte.
bool AppendBackslashEscape(std::string& out, char c);

// Splits text into lines at \n, \r\n or \r.
std::vector<std::string_view> SplitLines(std::string_view text);

}  // namespace brindle::config

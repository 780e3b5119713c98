// Small text rules of the settings store: the extension rule that picks a file's format, and the
// integer rule of getInt for texts. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brindle::config {

// The text after the last "." of a path, or empty when there is none, nothing
// follows the dot, or a path separator follows it ('/' always, '\' on Windows).
std::string ExtensionOf(std::string_view path, bool windows);

// getInt's rule for texts: an optional trailing "." and zeros dropped, then an
// integer literal with sign, base prefix (0x, 0o, 0b, leading 0 for octal) and
// underscores between digits; anything else, or a value beyond 64 bits, is 0.
std::int64_t TextToInt(std::string_view s);

}  // namespace brindle::config

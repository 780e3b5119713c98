// Small text helpers shared across the code base: ASCII case folding and
// comparison, trimming, hexadecimal digits, splitting "host:port", and the
// texts of sizes and time limits in messages.
//
// All of them work on bytes and ASCII only, whatever the locale: header names,
// URL schemes, host names and the settings files' syntax are ASCII by
// definition, and a locale must never change how they compare. Pure functions;
// safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace brindle {

// 'A'..'Z' become 'a'..'z'; every other byte stays.
std::string AsciiLower(std::string_view s);
// Equal when they differ only in the case of ASCII letters.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// Without leading and/or trailing bytes from `chars`.
std::string_view TrimLeft(std::string_view s, std::string_view chars);
std::string_view TrimRight(std::string_view s, std::string_view chars);
inline std::string_view Trim(std::string_view s, std::string_view chars) {
  return TrimRight(TrimLeft(s, chars), chars);
}
// Spaces and tabs: the blanks of header values and settings lines.
inline std::string_view TrimBlanks(std::string_view s) { return Trim(s, " \t"); }
// ASCII white space: space, \t, \n, \v, \f, \r.
inline std::string_view TrimSpace(std::string_view s) { return Trim(s, " \t\n\v\f\r"); }

inline constexpr char kHexLower[] = "0123456789abcdef";
inline constexpr char kHexUpper[] = "0123456789ABCDEF";
// The value of one hexadecimal digit (either case), or -1.
int HexValue(char c);
// `value` as exactly `digits` hexadecimal digits.
void AppendHex(std::string& out, unsigned value, int digits, bool upper = false);

// "host:port", "[v6]:port", "[v6]", "host" or a bare IPv6 address (more than one
// colon and no brackets) split into host (without brackets) and port text; the
// port is empty when none is given.
struct HostPort {
  std::string_view host;
  std::string_view port;
};
HostPort SplitHostPort(std::string_view text);

// A byte count as messages name limits: "256 MiB", "64 KiB", "1500 bytes" (whole
// binary units only, else bytes).
std::string ByteSizeText(std::size_t bytes);
// A time limit as messages name it: "300ms", "2s", "1.5s", "1m0s", "1h0m0s".
std::string DurationText(std::chrono::milliseconds d);

}  // namespace brindle

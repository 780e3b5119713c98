// Small UTF-8 helpers shared by the console writer, the JSON writer and decoder,
// and the prompt scanner. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brindle::utf8 {

// Decodes one UTF-8 sequence at s[pos]. Returns the code point and sets *len to its
// byte length. An invalid or truncated sequence (overlong forms and surrogates
// included) returns kInvalid with *len = 1, so a scan goes on at the next byte.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;
char32_t Decode(std::string_view s, std::size_t pos, std::size_t* len);

void Append(std::string& out, char32_t cp);

// Replaces every byte that does not start a valid sequence with U+FFFD.
std::string Sanitize(std::string_view s);

// Where to cut `s` near `pos` (at most s.size()) without splitting a valid
// character: pos itself unless it falls inside one, else that character's start
// (Floor) or its end (Ceil). Invalid bytes count as characters of one byte.
std::size_t FloorBoundary(std::string_view s, std::size_t pos);
std::size_t CeilBoundary(std::string_view s, std::size_t pos);

// Printable as a character (letters, marks, numbers, punctuation, symbols and the
// ASCII space); false for controls, format characters, other spaces, private use,
// surrogates and non-characters.
bool IsPrint(char32_t cp);
// Unicode white space (White_Space property).
bool IsSpace(char32_t cp);

}  // namespace brindle::utf8

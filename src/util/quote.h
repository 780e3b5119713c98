// Quoting of texts in messages: double-quoted texts with backslash escapes (the
// %q of the program's error texts and of quoted record values), single-quoted
// characters, a list of back-quoted words, and the escaping that keeps a
// console line one line. Hand-written because the exact
// escaping is part of the program's output. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindle {

// "text" with \" \\ \a \b \f \n \r \t \v, \xHH for other control bytes and bytes
// that are not valid UTF-8, \uHHHH / \UHHHHHHHH for other unprintable characters.
std::string QuoteText(std::string_view text);

// The byte taken as a character and written in single quotes: '5', '\'', '\x00'.
std::string QuoteChar(unsigned char c);

// [`a` `b`]: each word in back-quotes, or double-quoted when back-quotes cannot hold it.
std::string QuoteWordList(const std::vector<std::string>& words);

// The text with every character that could end a console line or drive the
// terminal escaped as QuoteText escapes it: C0 and C1 controls, DEL, U+2028,
// U+2029 and bytes that are not valid UTF-8. Everything else stays, quotes and
// backslashes included, so a text without such characters comes back unchanged.
std::string EscapeControls(std::string_view text);

}  // namespace brindle

// Quoting of words in the parser's error and help texts: double-quoted texts with
// backslash escapes, single-quoted characters, and a list of back-quoted words.
// Hand-written because the exact escaping of these texts is part of the program's
// output. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindle::cli {

// "text" with \" \\ \a \b \f \n \r \t \v, \xHH for other control bytes and bytes
// that are not valid UTF-8, \uHHHH / \UHHHHHHHH for other unprintable characters.
std::string QuoteText(std::string_view text);

// The byte taken as a character and written in single quotes: '5', '\'', '\x00'.
std::string QuoteChar(unsigned char c);

// [`a` `b`]: each word in back-quotes, or double-quoted when back-quotes cannot hold it.
std::string QuoteWordList(const std::vector<std::string>& words);

}  // namespace brindle::cli

// promptUser: asks one question on the console and reads a one-word answer.
//
// The answer is the first word of the next input line. Blanks are the Unicode
// white space characters other than the line end (carriage return included, so
// CRLF input works); bytes that are not valid UTF-8 become U+FFFD. A line that
// holds more than one word gives its first word, and the rest of that line is
// read and dropped: the next prompt then starts on a fresh line instead of
// receiving a stray second word (server URLs and tokens hold no blanks). End of
// input and read errors give what was read so far, possibly the empty text.
//
// Threads: main flow only (reads the process's standard input).
#pragma once

#include <functional>
#include <string>

namespace brindle::cmd {

// The next input byte (0..255), or -1 at the end of input.
using ByteSource = std::function<int()>;

// The scan behind promptUser, over any byte source. Consumes input up to and
// including the line end (or to the end of input).
std::string ScanWord(const ByteSource& next);

// True for the characters that separate words in an answer.
bool IsBlank(char32_t cp);

// Prints `prompt` on standard output without a line break and returns the answer
// read from standard input.
std::string promptUser(const std::string& prompt);

// The same for a secret (a token): a terminal does not echo the answer.
std::string promptSecret(const std::string& prompt);

}  // namespace brindle::cmd

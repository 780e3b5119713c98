/*
 * Checks how typed input is cut into answers: each prompt uses up one line, takes its first word,
 * and gets an empty answer from a blank line or the end of input. The table test feeds byte
 * strings through one source shared by successive scans, so a row with several answers also shows
 * where the next scan starts. Bytes that are not valid UTF-8 come out as U+FFFD, one for each bad
 * byte. A second test pins down which code points count as blanks.
 */
#include "cmd/prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindle::cmd {
namespace {

// Scans `input` `answers.size()` times in a row, as successive prompts would.
std::vector<std::string> ScanAll(const std::string& input, std::size_t count) {
  // The position outlives the single scan, so every ScanWord call goes on where the last one
  // stopped.
  std::size_t pos = 0;
  const ByteSource next = [&]() -> int {
    // The cast matters where char is signed: byte 0xff would otherwise become -1 and be taken for
    // the end of input.
    return pos < input.size() ? static_cast<unsigned char>(input[pos++]) : -1;
  };
  std::vector<std::string> answers;
  for (std::size_t i = 0; i < count; ++i) answers.push_back(ScanWord(next));
  return answers;
}

TEST(PromptScannerTest, AnswersFromTypedLines) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> answers;  // one per successive prompt
  };
  // Literals are split after some hex escapes because a following letter such as b would be read
  // as another hex digit. The NUL rows pass a length, since the text would otherwise stop at the
  // NUL.
  const std::vector<Case> cases = {
      {"one word", "word\n", {"word"}},
      {"blanks around", " \t word \t \n", {"word"}},
      {"empty line", "\n", {""}},
      {"end of input", "", {""}},
      {"blanks then end", "   ", {""}},
      {"word then end", "word", {"word"}},
      {"CRLF", "http://h:1\r\ntok\r\n", {"http://h:1", "tok"}},
      {"CR alone is blank", "\r\n", {""}},
      {"lines in turn", "url\n\ntoken\n", {"url", "", "token"}},
      {"further words dropped with their line", "a b c\nnext\n", {"a", "next"}},
      {"vertical tab and form feed", "\x0b\x0cw\x0b\n", {"w"}},
      {"Unicode blanks",
       "\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a\xe2\x80\xa8\xe2\x80\xa9"
       "tok\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80x\n",
       {"tok"}},
      // Zero-width space and the Mongolian vowel separator are not blanks.
      {"not blanks",
       "a\xe2\x80\x8b"
       "b\xe1\xa0\x8e"
       "c\n",
       {"a\xe2\x80\x8b"
        "b\xe1\xa0\x8e"
        "c"}},
      {"NUL is part of a word", std::string("to\0k\n", 5), {std::string("to\0k", 4)}},
      {"invalid byte",
       "a\xff"
       "b\n",
       {"a\xef\xbf\xbd"
        "b"}},
      {"truncated sequence before the line end",
       "\xe2\x82\nnext\n",
       {"\xef\xbf\xbd\xef\xbf\xbd", "next"}},
      {"invalid lead then blank", "\xe3\x80 x\n", {"\xef\xbf\xbd\xef\xbf\xbd"}},
      {"surrogate bytes", "\xed\xa0\x80\n", {"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}},
      {"valid multibyte",
       "caf\xc3\xa9 \xf0\x9f\x98\x80\n\xf0\x9f\x98\x80\n",
       {"caf\xc3\xa9", "\xf0\x9f\x98\x80"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScanAll(c.input, c.answers.size()), c.answers) << c.name;
  }
}

TEST(PromptScannerTest, BlankSetIsExact) {
  // The line end 0x0A is missing here and listed below as not blank, because it ends an answer
  // instead of separating words.
  for (char32_t cp : {0x09, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A,
                      0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(IsBlank(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // Several of these are direct neighbours of blanks, such as 0x200B after 0x200A, and 0x2027 and
  // 0x202A around the pair 0x2028 and 0x2029, so a range that is one too wide is caught.
  for (char32_t cp : {0x0A, 0x1F, 0x1C, 0x7F, 0x180E, 0x200B, 0x2027, 0x202A, 0xFEFF, 0xFFFD}) {
    EXPECT_FALSE(IsBlank(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

}  // namespace
}  // namespace brindle::cmd

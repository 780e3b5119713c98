/*
 * Checks the exact output of three quoting helpers: one for whole texts, one for a single byte and
 * one for a list of words.
 */
#include <gtest/gtest.h>

#include "util/quote.h"

namespace brindle::cli {
namespace {

TEST(QuoteText, EscapesLikeTheErrorTextsNeed) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The literal with \xff is split because a hex escape would otherwise take the following "a" as
  // another digit.
  const Case cases[] = {
      {"", "\"\""},
      {"plain word", "\"plain word\""},
      {"say \"hi\" \\", "\"say \\\"hi\\\" \\\\\""},
      {"it's", "\"it's\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // printable: kept
      {"\xff"
       "a\xc3",
       "\"\\xffa\\xc3\""},  // invalid bytes
      {"\xc2\xa0|\xee\x80\x80|\xf3\xb0\x80\x80", "\"\\u00a0|\\ue000|\\U000f0000\""},  // unprintable
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteText(c.in), c.want) << c.want;
}

TEST(QuoteChar, SingleQuotesTheByteAsACharacter) {
  EXPECT_EQ(QuoteChar('5'), "'5'");
  EXPECT_EQ(QuoteChar('\''), "'\\''");
  EXPECT_EQ(QuoteChar('"'), "'\"'");
  EXPECT_EQ(QuoteChar('\\'), "'\\\\'");
  EXPECT_EQ(QuoteChar('\0'), "'\\x00'");
  EXPECT_EQ(QuoteChar('\n'), "'\\n'");
  // The byte is taken as a code point, not as UTF-8: 0xe9 is written as the two bytes of é.
  EXPECT_EQ(QuoteChar(0xe9), "'\xc3\xa9'");
  EXPECT_EQ(QuoteChar(0x85), "'\\u0085'");
}

TEST(QuoteWordList, BackquotesWhereItCan) {
  EXPECT_EQ(QuoteWordList({}), "[]");
  EXPECT_EQ(QuoteWordList({"nothing"}), "[`nothing`]");
  EXPECT_EQ(QuoteWordList({"a b", "\tc", ""}), "[`a b` `\tc` ``]");
  // A backquote, a newline or an invalid byte in a word leads to double quotes; a tab does not.
  EXPECT_EQ(QuoteWordList({"x`y", "n\nl", "\xff"}), "[\"x`y\" \"n\\nl\" \"\\xff\"]");
}

}  // namespace
}  // namespace brindle::cli

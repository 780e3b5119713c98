// The shared text helpers: ASCII-only case folding, trimming, hex and host:port.
#include "util/strings.h"

#include <gtest/gtest.h>

namespace brindle {
namespace {

TEST(StringsTest, CaseFoldingTouchesAsciiLettersOnly) {
  // The last two bytes are É in UTF-8 and must come through unchanged.
  EXPECT_EQ(AsciiLower("Content-TYPE \xC3\x89"), "content-type \xC3\x89");
  EXPECT_TRUE(EqualsIgnoreCase("Location", "lOCATION"));
  EXPECT_FALSE(EqualsIgnoreCase("Location", "Locations"));
  EXPECT_FALSE(EqualsIgnoreCase("\xC3\x89", "\xC3\xA9"));  // É and é differ outside ASCII
}

TEST(StringsTest, TrimRemovesOnlyTheGivenBytesAtTheEnds) {
  EXPECT_EQ(TrimBlanks(" \t a b \t"), "a b");
  // Newlines are not blanks, so they stay; TrimSpace removes them.
  EXPECT_EQ(TrimBlanks("\na\n"), "\na\n");
  EXPECT_EQ(TrimSpace("\r\n\v\f a \t\r\n"), "a");
  EXPECT_EQ(TrimSpace(" \t "), "");
  EXPECT_EQ(TrimRight(TrimLeft(" v \r\r", " \t"), " \t\r"), "v");
}

TEST(StringsTest, HexDigitsBothWays) {
  std::string out;
  AppendHex(out, 0x1f, 2);
  // The width pads with zeros on the left: 0xabc in four digits is 0ABC, added after the existing
  // 1f.
  AppendHex(out, 0xabc, 4, /*upper=*/true);
  EXPECT_EQ(out, "1f0ABC");
  EXPECT_EQ(HexValue('a'), 10);
  EXPECT_EQ(HexValue('F'), 15);
  EXPECT_EQ(HexValue('g'), -1);
}

TEST(StringsTest, HostPortSplitting) {
  struct Case {
    const char* text;
    const char* host;
    const char* port;
  } cases[] = {
      {"example.com:2376", "example.com", "2376"},
      {"example.com", "example.com", ""},
      {"[::1]:2375", "::1", "2375"},
      {"[::1]", "::1", ""},
      {"::1", "::1", ""},  // bare IPv6: no port
      {"fd00::/8", "fd00::/8", ""},
      {"10.0.0.1:", "10.0.0.1", ""},
      {"", "", ""},
  };
  // Without brackets, more than one colon means the whole text is the host, so ::1 is not split. A
  // trailing colon with nothing after it gives an empty port, the same result as no colon.
  for (const Case& c : cases) {
    const HostPort split = SplitHostPort(c.text);
    EXPECT_EQ(split.host, c.host) << c.text;
    EXPECT_EQ(split.port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace brindle

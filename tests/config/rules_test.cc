/*
 * Pins down the small text and number rules that the settings code builds on: reading integers,
 * quoting text for errors, taking a file's extension, printing floats, ordering keys and finding
 * the home directory. The functions under test are called directly with tables of input and wanted
 * output. The home lookups get their environment and password entry as functions, so both
 * platforms' rules run on one host without touching the real environment.
 */
#include "config/rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "config/formats.h"
#include "platform/home.h"
#include "util/quote.h"

namespace brindle::config {
namespace {

// A refused text yields 0, so the result alone cannot tell "ten" from "0". The prefix picks the
// base, which makes "010" 8 and "08" invalid. A fraction is accepted only if it is all zeros with
// digits on both sides of the dot: "10.000" is 10, but "10." and ".0" are refused. A number
// outside 64 bits gives 0 and is not clamped to the nearest limit.
TEST(TextToIntTest, LiteralRule) {
  struct Case {
    std::string in;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"10", 10},
      {"10.0", 10},
      {"10.000", 10},
      {"-10.0", -10},
      {"+7", 7},
      {"-7", -7},
      {"010", 8},
      {"0x1A", 26},
      {"0X1a", 26},
      {"-0x1A", -26},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B11", 3},
      {"0", 0},
      {"1_000", 1000},
      {"0x_1A", 0},  // an underscore must stand between digits
      {"1__0", 0},
      {"_1", 0},
      {"1_", 0},
      {"08", 0},  // leading zero means octal
      {"0x", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"0xFFFFFFFFFFFFFFFF", 0},
      {" 10", 0},
      {"10 ", 0},
      {"ten", 0},
      {"10.5", 0},
      {"10.", 0},
      {".0", 0},
      {"", 0},
      {"+", 0},
      {"1e3", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(TextToInt(c.in), c.want) << '"' << c.in << '"';
}

TEST(ErrorQuotingTest, EscapesQuotesControlAndInvalidBytes) {
  EXPECT_EQ(QuoteText("config"), "\"config\"");
  EXPECT_EQ(QuoteText(R"([C:\Users\user\.brindle])"), R"("[C:\\Users\\user\\.brindle]")");
  EXPECT_EQ(QuoteText("a\"b\n\t\x01\x7f"), R"("a\"b\n\t\x01\x7f")");
  EXPECT_EQ(QuoteText("caf\xc3\xa9 \xff"), "\"caf\xc3\xa9 \\xff\"");
  EXPECT_EQ(QuoteText("nb\xc2\xa0"), R"("nb\u00a0")");
}

// The flag decides whether a backslash separates directories: the same path gives no extension
// with it and "dir\config" without it. Letter case is kept, and a name such as ".env" counts as
// all extension.
TEST(ExtensionOfTest, LastDotWithoutSeparatorAfterIt) {
  struct Case {
    std::string path;
    bool windows;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/home/u/.brindle/config.yaml", false, "yaml"},
      {"/home/u/.brindle/CONFIG.YAML", false, "YAML"},
      {"/home/u/.brindle/config", false, ""},
      {"/home/u/.brindle/config.", false, ""},
      {"/home/u/my.dir/config", false, ""},
      {"archive.tar.gz", false, "gz"},
      {R"(C:\Users\u\my.dir\config)", true, ""},
      {R"(C:\Users\u\my.dir\config)", false, R"(dir\config)"},
      {R"(C:\Users\u\config.json)", true, "json"},
      {"/home/u/.env", false, "env"},
  };
  for (const Case& c : cases) EXPECT_EQ(ExtensionOf(c.path, c.windows), c.want) << c.path;
}

// Large and small values are written out in full: 1.5e-7 becomes 0.00000015, and a whole number
// gets no ".0".
TEST(PlainFloatTest, ShortestWithoutExponent) {
  EXPECT_EQ(PlainFloat(2.5), "2.5");
  EXPECT_EQ(PlainFloat(2.0), "2");
  EXPECT_EQ(PlainFloat(0.1), "0.1");
  EXPECT_EQ(PlainFloat(1e21), "1000000000000000000000");
  EXPECT_EQ(PlainFloat(1.5e-7), "0.00000015");
  EXPECT_EQ(PlainFloat(-3.25), "-3.25");
}

// Digit runs compare as numbers, so item9 comes before item10. Where the values are equal, as in
// item2 and item02, the one without the leading zero goes first.
TEST(NaturalLessTest, DigitRunsCompareByValue) {
  std::vector<std::string> keys = {"item10",   "token",      "item9",           "fetch_frequency",
                                   "item2",    "a",          "item02",          "server-url",
                                   "runnerid", "jobhandler", "pythonexecutable"};
  std::sort(keys.begin(), keys.end(), NaturalLess);
  const std::vector<std::string> want = {
      "a",          "fetch_frequency",  "item2",    "item02",     "item9", "item10",
      "jobhandler", "pythonexecutable", "runnerid", "server-url", "token"};
  EXPECT_EQ(keys, want);
  // std::sort needs a strict order, in which no key is less than itself.
  EXPECT_FALSE(NaturalLess("x", "x"));
}

TEST(HomeDirTest, WindowsUsesUserProfile) {
  auto env = [](std::map<std::string, std::string> vars) {
    // The map is captured by copy because the outer parameter is gone by the time the lookup runs.
    return [vars](const std::string& name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  Result<std::string> home =
      platform::WindowsHomeDir(env({{"USERPROFILE", R"(C:\Users\user)"}, {"HOME", "/x"}}));
  ASSERT_TRUE(home.ok());
  EXPECT_EQ(home.value(), R"(C:\Users\user)");
  // An empty USERPROFILE counts as undefined, and HOME is no substitute for it.
  for (const auto& vars :
       {std::map<std::string, std::string>{}, {{"USERPROFILE", ""}}, {{"HOME", "/x"}}}) {
    Result<std::string> missing = platform::WindowsHomeDir(env(vars));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "%userprofile% is not defined");
  }
}

TEST(HomeDirTest, PosixPrefersHomeThenPasswordEntry) {
  auto env = [](std::optional<std::string> home) {
    return [home](const std::string& name) -> std::optional<std::string> {
      return name == "HOME" ? home : std::nullopt;
    };
  };
  auto passwd = [](std::optional<std::string> dir) { return [dir] { return dir; }; };
  EXPECT_EQ(platform::PosixHomeDir(env("/home/a"), passwd("/home/b")).value(), "/home/a");
  EXPECT_EQ(platform::PosixHomeDir(env(""), passwd("/home/b")).value(), "/home/b");
  EXPECT_EQ(platform::PosixHomeDir(env(std::nullopt), passwd("/home/b")).value(), "/home/b");
  Result<std::string> none = platform::PosixHomeDir(env(std::nullopt), passwd(std::nullopt));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "$HOME is not defined");
  // An empty directory in the password entry is refused just as an empty HOME is.
  EXPECT_FALSE(platform::PosixHomeDir(env(""), passwd("")).ok());
}

}  // namespace
}  // namespace brindle::config

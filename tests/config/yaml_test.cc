/*
 * Checks that quoting, decoding and encoding of YAML agree with one another and with exact
 * expected results. The quoting tests share one pattern: YamlQuote spells a string as a scalar,
 * that spelling is compared, and ReadBack decodes the scalar inside a one-key document to show
 * that the same text returns. The decoding tests hand whole documents to DecodeYaml and expect
 * typed values or a refusal. The encoding tests pin the layout EncodeYaml writes, and one of them
 * decodes it again. No state passes between tests, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/formats.h"
#include "config/value_printer.h"

namespace brindle::config {
namespace {

// Reads "k: <scalar>" back through the YAML reader.
Value ReadBack(const std::string& scalar) {
  Result<Map> m = DecodeYaml("k: " + scalar + "\n");
  // An ASSERT macro returns without a value, so it can't be used in a function that returns one.
  // The conditional asks for error() only when decoding failed.
  EXPECT_TRUE(m.ok()) << scalar << ": " << (m.ok() ? "" : m.error().message());
  // Null stands for a refused document as well as for a missing key. Callers compare with a text
  // value, so either case fails their comparison too.
  if (!m.ok()) return Value::Null();
  auto it = m.value().find("k");
  return it == m.value().end() ? Value::Null() : it->second;
}

// Left plain, these strings could come back from some YAML reader as a number, boolean, null or
// date. YAML 1.1 takes yes as a boolean and 1:30 as the base-60 integer 90, for example.
// DecodeYaml itself keeps a plain yes as text, so an entry belongs here even when this project's
// reader would cope without quotes.
TEST(YamlQuoteTest, TextsOtherReadersTakeAsNonTextGetDoubleQuotes) {
  const std::vector<std::string> ambiguous = {"",
                                              "12345",
                                              "-12",
                                              "+1",
                                              "010",
                                              "0o17",
                                              "0x1A",
                                              "0b101",
                                              "1_000",
                                              "1.5",
                                              "-1.5",
                                              ".5",
                                              "1.",
                                              "1e3",
                                              "1E-3",
                                              "true",
                                              "True",
                                              "TRUE",
                                              "false",
                                              "False",
                                              "FALSE",
                                              "null",
                                              "Null",
                                              "NULL",
                                              "~",
                                              ".inf",
                                              "-.inf",
                                              "+.Inf",
                                              ".INF",
                                              ".nan",
                                              ".NaN",
                                              ".NAN",
                                              "2025-01-31",
                                              "2025-1-5",
                                              "2001-12-14t21:59:43.10-05:00",
                                              "2001-12-14 21:59:43.10 Z",
                                              "1:30",
                                              "-1:30:00",
                                              "190:20:30.15",
                                              "y",
                                              "Y",
                                              "n",
                                              "N",
                                              "yes",
                                              "Yes",
                                              "YES",
                                              "no",
                                              "No",
                                              "NO",
                                              "on",
                                              "On",
                                              "ON",
                                              "off",
                                              "Off",
                                              "OFF"};
  for (const std::string& s : ambiguous) {
    const std::string q = YamlQuote(s);
    // Wrapping without escaping gives the right expectation only while no entry contains a double
    // quote, a backslash or a control character.
    EXPECT_EQ(q, "\"" + s + "\"") << s;
    EXPECT_EQ(ReadBack(q), Value::Text(s)) << q;
  }
}

TEST(YamlQuoteTest, SingleQuotesWhenPlainIsImpossible) {
  struct Case {
    std::string in, out;
  };
  // The causes are a space at either end, a colon before a space or at the end, a hash after a
  // space, or a leading indicator character. YAML would allow -x, ?x and :x plain, but the quoting
  // is stricter. Inside single quotes the only escape is doubling the quote itself, so 'q becomes
  // '''q': one opening quote, two for the character, then q and the closing quote.
  const std::vector<Case> cases = {
      {" lead", "' lead'"}, {"trail ", "'trail '"}, {"a: b", "'a: b'"}, {"a #b", "'a #b'"},
      {"key:", "'key:'"},   {"-x", "'-x'"},         {"- x", "'- x'"},   {"?x", "'?x'"},
      {":x", "':x'"},       {",x", "',x'"},         {"[a]", "'[a]'"},   {"{a}", "'{a}'"},
      {"#c", "'#c'"},       {"&a", "'&a'"},         {"*a", "'*a'"},     {"!t", "'!t'"},
      {"|", "'|'"},         {">", "'>'"},           {"%x", "'%x'"},     {"@x", "'@x'"},
      {"`x", "'`x'"},       {"'q", "'''q'"},        {"\"q", "'\"q'"},   {"it's: x", "'it''s: x'"},
      {" ", "' '"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(YamlQuote(c.in), c.out) << c.in;
    EXPECT_EQ(ReadBack(YamlQuote(c.in)), Value::Text(c.in)) << c.out;
  }
}

TEST(YamlQuoteTest, DoubleQuotesForWhatSingleQuotesCannotHold) {
  struct Case {
    std::string in, out;
  };
  // Single quotes have no escapes, and a line break inside them would be folded on reading. The
  // NUL case passes its length of 5 because construction from a bare literal would stop at the
  // NUL. Multi-byte characters become one escape: the three UTF-8 bytes of U+2028 turn into \L.
  // Once double quotes are in use, inner quotes and backslashes need escaping as well.
  const std::vector<Case> cases = {
      {"a\nb", R"("a\nb")"},
      {"tab\there", R"("tab\there")"},
      {"cr\r", R"("cr\r")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x01", R"("\x01")"},
      {"esc\x1b", R"("esc\e")"},
      {"del\x7f", R"("del\x7F")"},
      {" say \"hi\"\n", R"(" say \"hi\"\n")"},
      {"back\\slash\n", R"("back\\slash\n")"},
      {"ls\xe2\x80\xa8", R"("ls\L")"},
      {"bom\xef\xbb\xbf", R"("bom\uFEFF")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(YamlQuote(c.in), c.out) << c.out;
    EXPECT_EQ(ReadBack(YamlQuote(c.in)), Value::Text(c.in)) << c.out;
  }
}

TEST(YamlQuoteTest, PlainWhenReadBackUnchanged) {
  // These are near misses of the quoting rules: a:b has no space after the colon, a#b none before
  // the hash, 1.2.3 has one dot too many for a number, and 0b2 has no binary digit. Backslashes
  // and inner quotes are literal in a plain scalar.
  for (const std::string s :
       {"docker", "python_venv", R"(C:\Python312\python.exe)", "http://localhost:8080/api", "a:b",
        "a#b", "two words", "caf\xc3\xa9", "1.2.3", "v1", "0b2", "1-2", "x-",
        "123e4567-e89b-12d3-a456-426614174000", "a'b", "a\"b", "50%"}) {
    EXPECT_EQ(YamlQuote(s), s);
    // The bare string goes in here, not the quoted result, so this shows on its own that the plain
    // form is readable.
    EXPECT_EQ(ReadBack(s), Value::Text(s)) << s;
  }
}

TEST(YamlDecodeTest, ScalarsKeepTheirTypes) {
  // Keys come back in lower case at both nesting levels, so the lookups below use fetch_frequency
  // and nested. Quotes or a !!str tag make digits text.
  Result<Map> m = DecodeYaml(
      "Fetch_Frequency: 10\n"
      "quoted: \"10\"\n"
      "single: '10'\n"
      "float: 2.9\n"
      "hex: 0x1A\n"
      "octal: 0o17\n"
      "big: 99999999999999999999\n"
      "yes_word: yes\n"
      "flag: True\n"
      "nothing: ~\n"
      "empty:\n"
      "tagged: !!str 12\n"
      "inf: -.inf\n"
      "date: 2025-01-31\n"
      "Nested:\n  Inner: {Deep: [1, two]}\n");
  ASSERT_TRUE(m.ok()) << m.error().message();
  const Map& map = m.value();
  EXPECT_EQ(map.at("fetch_frequency"), Value::Int(10));
  EXPECT_EQ(map.at("quoted"), Value::Text("10"));
  EXPECT_EQ(map.at("single"), Value::Text("10"));
  EXPECT_EQ(map.at("float"), Value::Float(2.9));
  // 0x1A is 1 * 16 + 10 = 26, and 0o17 below is 1 * 8 + 7 = 15.
  EXPECT_EQ(map.at("hex"), Value::Int(26));
  EXPECT_EQ(map.at("octal"), Value::Int(15));
  // Twenty nines exceed a 64-bit integer, so the value falls back to floating point, where the
  // nearest double is 1e20.
  EXPECT_EQ(map.at("big"), Value::Float(1e20));
  EXPECT_EQ(map.at("yes_word"), Value::Text("yes"));
  EXPECT_EQ(map.at("flag"), Value::Bool(true));
  EXPECT_EQ(map.at("nothing"), Value::Null());
  EXPECT_EQ(map.at("empty"), Value::Null());
  EXPECT_EQ(map.at("tagged"), Value::Text("12"));
  EXPECT_EQ(map.at("inf"), Value::Float(-std::numeric_limits<double>::infinity()));
  EXPECT_EQ(map.at("date"), Value::Text("2025-01-31"));
  EXPECT_EQ(map.at("nested"),
            Value::OfMap(
                {{"inner",
                  Value::OfMap({{"deep", Value::OfList({Value::Int(1), Value::Text("two")})}})}}));
}

TEST(YamlDecodeTest, EmptyAndBrokenDocuments) {
  // A document without content, or with only null, counts as an empty map rather than an error.
  for (const char* empty : {"", "\n", "# only a comment\n", "~\n", "---\n"}) {
    Result<Map> m = DecodeYaml(empty);
    ASSERT_TRUE(m.ok()) << empty;
    EXPECT_TRUE(m.value().empty());
  }
  // In turn: an unclosed list, a list at the top level, a scalar at the top level, a misplaced
  // nested mapping, and a list used as a key.
  for (const char* bad :
       {"key: [1, 2\n", "- a\n- b\n", "just text\n", "a: b\n c: d: e\n", "[1]: x\n"}) {
    EXPECT_FALSE(DecodeYaml(bad).ok()) << bad;
  }
}

TEST(YamlDecodeTest, AliasBombIsRefused) {
  std::string doc = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Every level lists the previous one ten times. a0 holds 10 items, a1 100, and a8 would hold
  // 10^9 when expanded, from a document of about half a kilobyte. The refusal has to come before
  // that expansion, or the test would exhaust memory.
  for (int i = 1; i < 9; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    doc += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev + ", " + prev + ", " +
           prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " +
           prev + ", " + prev + "]\n";
  }
  EXPECT_FALSE(DecodeYaml(doc).ok());
}

TEST(YamlEncodeTest, LayoutAfterUnregister) {
  const Map map = {{"fetch_frequency", Value::Int(10)},
                   {"jobhandler", Value::Text("python_venv")},
                   {"pythonexecutable", Value::Text(R"(C:\Python312\python.exe)")},
                   {"runnerid", Value::Text("")},
                   {"server-url", Value::Text("")},
                   {"token", Value::Text("")}};
  // Empty texts are written as "" because a key with nothing after it reads back as null. The path
  // stays plain; its doubled backslashes here are C++ escapes.
  EXPECT_EQ(EncodeYaml(map),
            "fetch_frequency: 10\n"
            "jobhandler: python_venv\n"
            "pythonexecutable: C:\\Python312\\python.exe\n"
            "runnerid: \"\"\n"
            "server-url: \"\"\n"
            "token: \"\"\n");
}

TEST(YamlEncodeTest, NestingListsOrderAndNulls) {
  // Keys are given out of order on purpose: digits compare as numbers, so item9 comes before
  // item10. The float 3 must be written as 3.0 to stay a float on reading, and the 401-character
  // text must stay on one line.
  const Map map = {
      {"item10", Value::Bool(false)},
      {"item9", Value::Float(2.5)},
      {"item2", Value::Float(3)},
      {"gone", Value::Null()},
      {"outer", Value::OfMap({{"inner", Value::Int(-1)},
                              {"deep", Value::OfMap({{"x", Value::Text("z")}})},
                              {"empty", Value::OfMap({})}})},
      {"list", Value::OfList({Value::Int(1), Value::Text("a b"), Value::Null(),
                              Value::OfMap({{"k", Value::Text("v")}, {"k2", Value::Int(2)}}),
                              Value::OfList({Value::Int(1), Value::Int(2)}), Value::OfList({})})},
      {"long", Value::Text(std::string(200, 'x') + " " + std::string(200, 'y'))},
  };
  const std::string text = EncodeYaml(map);
  // A null map entry is left out, while a null list item is kept, so later items hold their
  // positions. Maps and lists inside a list start on the line of their dash.
  EXPECT_EQ(text,
            "item2: 3.0\n"
            "item9: 2.5\n"
            "item10: false\n"
            "list:\n"
            "    - 1\n"
            "    - a b\n"
            "    - null\n"
            "    - k: v\n"
            "      k2: 2\n"
            "    - - 1\n"
            "      - 2\n"
            "    - []\n"
            "long: " +
                std::string(200, 'x') + " " + std::string(200, 'y') +
                "\n"
                "outer:\n"
                "    deep:\n"
                "        x: z\n"
                "    empty: {}\n"
                "    inner: -1\n");
  Result<Map> back = DecodeYaml(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  Map want = map;
  // The encoder dropped this key, so it can't return. Everything else must, including the null
  // inside the list.
  want.erase("gone");
  EXPECT_EQ(back.value(), want);
  EXPECT_EQ(EncodeYaml({}), "{}\n");
}

}  // namespace
}  // namespace brindle::config

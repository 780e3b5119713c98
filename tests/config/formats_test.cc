#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/formats.h"
#include "config/value_printer.h"

namespace brindle::config {
namespace {

// Settings with unknown keys and a nested map, in the types each format keeps.
Map TypedSample() {
  return {
      {"fetch_frequency", Value::Int(10)},
      {"jobhandler", Value::Text("python_venv")},
      {"pythonexecutable", Value::Text(R"(C:\Python312\python.exe)")},
      {"token", Value::Text("")},
      {"ratio", Value::Float(2.5)},
      {"debug", Value::Bool(true)},
      {"tricky", Value::Text(" a \"quoted\" = value ; # with\ttabs\nand lines ${HOME} $${x} ")},
      {"unicode", Value::Text("caf\xc3\xa9")},
      {"plugins", Value::OfMap({{"docker", Value::OfMap({{"host", Value::Text("tcp://x:2375")},
                                                         {"retries", Value::Int(3)}})},
                                {"level", Value::Text("warn")}})},
      {"tags", Value::OfList({Value::Text("a"), Value::Int(2)})},
  };
}

// The same settings as the flat formats give them back: every value a text.
Map TextSample() {
  return {
      {"fetch_frequency", Value::Text("10")},
      {"jobhandler", Value::Text("python_venv")},
      {"pythonexecutable", Value::Text(R"(C:\Python312\python.exe)")},
      {"token", Value::Text("")},
      {"ratio", Value::Text("2.5")},
      {"debug", Value::Text("true")},
      {"tricky", Value::Text(" a \"quoted\" = value ; # with\ttabs\nand lines ${HOME} $${x} ")},
      {"unicode", Value::Text("caf\xc3\xa9")},
      {"plugins", Value::OfMap({{"docker", Value::OfMap({{"host", Value::Text("tcp://x:2375")},
                                                         {"retries", Value::Text("3")}})},
                                {"level", Value::Text("warn")}})},
      {"tags", Value::Text("a,2")},
  };
}

TEST(FormatsTest, EveryFormatRoundTripsSettingsAndUnknownKeys) {
  for (const std::string& format : SupportedFormats()) {
    SCOPED_TRACE(format);
    const bool typed = format == "yaml" || format == "yml" || format == "json" ||
                       format == "toml" || format == "hcl" || format == "tfvars";
    Result<std::string> text = Encode(format, TypedSample());
    ASSERT_TRUE(text.ok()) << text.error().message();
    Result<Map> back = Decode(format, text.value());
    ASSERT_TRUE(back.ok()) << back.error().message() << "\n" << text.value();
    EXPECT_EQ(back.value(), typed ? TypedSample() : TextSample()) << text.value();
  }
}

TEST(FormatsTest, EmptyInputIsAnEmptyMapAndEmptyMapWritesBack) {
  for (const std::string& format : SupportedFormats()) {
    Result<Map> m = Decode(format, "");
    ASSERT_TRUE(m.ok()) << format;
    EXPECT_TRUE(m.value().empty()) << format;
    Result<std::string> text = Encode(format, {});
    ASSERT_TRUE(text.ok()) << format;
    Result<Map> back = Decode(format, text.value());
    ASSERT_TRUE(back.ok()) << format << ": " << text.value();
    EXPECT_TRUE(back.value().empty()) << format;
  }
}

TEST(FormatsTest, BrokenInputFailsToDecode) {
  struct Case {
    std::string format, text;
  };
  const std::vector<Case> cases = {
      {"json", "{\"a\": }"},
      {"json", "[1, 2]"},
      {"toml", "a = \n"},
      {"toml", "[a\n"},
      // Not UTF-8, in a literal string, a basic string and a comment.
      {"toml", "a = '\xff\xfelit'\n"},
      {"toml", "a = \"\xc0\xaf\"\n"},
      {"toml", "a = 1 # \xed\xa0\x80\n"},
      {"properties", "a = \\u12\n"},
      {"hcl", "a = \n"},
      {"hcl", "a {\n b = 1\n"},
      {"hcl", "a = \"open\n"},
      {"hcl", "a = <<EOF\nnever ends\n"},
      {"dotenv", "JUST_A_NAME\n"},
      {"env", "A=\"unterminated\n"},
      {"ini", "[section\n"},
      {"ini", "no separator\n"},
  };
  for (const Case& c : cases)
    EXPECT_FALSE(Decode(c.format, c.text).ok()) << c.format << ": " << c.text;
}

TEST(FormatsTest, JsonKeysAreLowerCasedAtEveryLevel) {
  Result<Map> m = DecodeJson(
      R"({"Token": "t", "Outer": {"Inner": [1, 2.5, null, {"K": true}]}, "Big": 18446744073709551615})");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(
      m.value(),
      (Map{{"token", Value::Text("t")},
           {"outer",
            Value::OfMap({{"inner", Value::OfList({Value::Int(1), Value::Float(2.5), Value::Null(),
                                                   Value::OfMap({{"k", Value::Bool(true)}})})}})},
           {"big", Value::Float(18446744073709551615.0)}}));
}

TEST(FormatsTest, TomlTablesAndDates) {
  Result<Map> m = DecodeToml(
      "Token = \"t\"\n"
      "when = 2025-01-31\n"
      "[Plugins.Docker]\n"
      "Host = 'tcp://x'\n"
      "[[servers]]\n"
      "name = \"a\"\n");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m.value().at("token"), Value::Text("t"));
  EXPECT_EQ(m.value().at("when"), Value::Text("2025-01-31"));
  EXPECT_EQ(m.value().at("plugins"),
            Value::OfMap({{"docker", Value::OfMap({{"host", Value::Text("tcp://x")}})}}));
  EXPECT_EQ(m.value().at("servers"), Value::OfList({Value::OfMap({{"name", Value::Text("a")}})}));
}

TEST(FormatsTest, PropertiesSyntax) {
  Result<Map> m = DecodeProperties(
      "# comment\n"
      "! also a comment\n"
      "   Token = abc\n"
      "colon:value\n"
      "spaced   value here  \n"
      "multi = one, \\\n"
      "        two\n"
      "escaped\\ key\\=x = \\tv\\u00e9\\\\\n"
      "Plugins.Docker.Host = tcp://x\n"
      "empty\n");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m.value(),
            (Map{{"token", Value::Text("abc")},
                 {"colon", Value::Text("value")},
                 {"spaced", Value::Text("value here  ")},
                 {"multi", Value::Text("one, two")},
                 {"escaped key=x", Value::Text("\tv\xc3\xa9\\")},
                 {"plugins",
                  Value::OfMap({{"docker", Value::OfMap({{"host", Value::Text("tcp://x")}})}})},
                 {"empty", Value::Text("")}}));
  EXPECT_EQ(
      EncodeProperties({{"a b", Value::Text(" x=y")}, {"n", Value::OfMap({{"k", Value::Int(1)}})}}),
      "a\\ b = \\ x=y\n"
      "n.k = 1\n");
}

TEST(FormatsTest, DotenvSyntax) {
  Result<Map> m = DecodeDotenv(
      "# comment\n"
      "export TOKEN=abc\n"
      "SERVER-URL = http://x # trailing comment\n"
      "SINGLE='lit $HOME \\n'\n"
      "DOUBLE=\"a\\nb \\\"q\\\" \\$x\"\n"
      "MULTI=\"line1\n"
      "line2\"\n"
      "HASH=a#b\n"
      "EMPTY=\n");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m.value(), (Map{{"token", Value::Text("abc")},
                            {"server-url", Value::Text("http://x")},
                            {"single", Value::Text("lit $HOME \\n")},
                            {"double", Value::Text("a\nb \"q\" $x")},
                            {"multi", Value::Text("line1\nline2")},
                            {"hash", Value::Text("a#b")},
                            {"empty", Value::Text("")}}));
  EXPECT_EQ(EncodeDotenv({{"token", Value::Text("abc")},
                          {"e", Value::Text("")},
                          {"s", Value::Text("a b")},
                          {"q", Value::Text("it's $x")}}),
            "e=''\n"
            "q=\"it's \\$x\"\n"
            "s='a b'\n"
            "token=abc\n");
}

TEST(FormatsTest, IniSyntax) {
  Result<Map> m = DecodeIni(
      "; comment\n"
      "Token = abc ; inline comment\n"
      "url: http://x/#frag\n"
      "[Plugins.Docker]\n"
      "Host = \"  spaced  \" # note\n"
      "[empty]\n");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m.value(),
            (Map{{"token", Value::Text("abc")},
                 {"url", Value::Text("http://x/#frag")},
                 {"plugins",
                  Value::OfMap({{"docker", Value::OfMap({{"host", Value::Text("  spaced  ")}})}})},
                 {"empty", Value::OfMap({})}}));
  EXPECT_EQ(EncodeIni({{"token", Value::Text("abc")},
                       {"plugins",
                        Value::OfMap({{"level", Value::Int(1)},
                                      {"docker", Value::OfMap({{"host", Value::Text("x")}})}})}}),
            "token = abc\n"
            "\n"
            "[plugins]\n"
            "level = 1\n"
            "\n"
            "[plugins.docker]\n"
            "host = x\n");
}

TEST(FormatsTest, IniKeepsLongValues) {
  const std::string token(5000, 't');
  Result<Map> m = DecodeIni("token = " + token + "\n");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value().at("token"), Value::Text(token));
}

TEST(FormatsTest, HclSyntax) {
  Result<Map> m = DecodeHcl(
      "# comment\n"
      "// another\n"
      "/* block\n comment */\n"
      "Token = \"abc\"\n"
      "count = -3\n"
      "ratio = 1.5e2\n"
      "hex = 0x1A\n"
      "on = true\n"
      "nothing = null\n"
      "ref = var.name\n"
      "list = [1, \"two\", [3],]\n"
      "obj = { a = 1, \"b c\" = 2 }\n"
      "tpl = \"hello ${upper(\"x\")}\"\n"
      "escaped = \"\\u00e9\\t$${lit}\"\n"
      "script = <<-EOT\n"
      "    line1\n"
      "      line2\n"
      "    EOT\n"
      "service \"web\" {\n"
      "  port = 80\n"
      "}\n"
      "service \"web\" {\n"
      "  host = \"h\"\n"
      "}\n"
      "Plugins {\n"
      "  Level: \"warn\"\n"
      "}\n");
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m.value(),
            (Map{{"token", Value::Text("abc")},
                 {"count", Value::Int(-3)},
                 {"ratio", Value::Float(150)},
                 {"hex", Value::Int(26)},
                 {"on", Value::Bool(true)},
                 {"nothing", Value::Null()},
                 {"ref", Value::Text("var.name")},
                 {"list", Value::OfList(
                              {Value::Int(1), Value::Text("two"), Value::OfList({Value::Int(3)})})},
                 {"obj", Value::OfMap({{"a", Value::Int(1)}, {"b c", Value::Int(2)}})},
                 {"tpl", Value::Text("hello ${upper(\"x\")}")},
                 {"escaped", Value::Text("\xc3\xa9\t${lit}")},
                 {"script", Value::Text("line1\n  line2\n")},
                 {"service", Value::OfMap({{"web", Value::OfMap({{"port", Value::Int(80)},
                                                                 {"host", Value::Text("h")}})}})},
                 {"plugins", Value::OfMap({{"level", Value::Text("warn")}})}}));
  EXPECT_EQ(EncodeHcl({{"token", Value::Text("abc")},
                       {"a.b", Value::Int(1)},
                       {"plugins",
                        Value::OfMap({{"docker", Value::OfMap({{"host", Value::Text("x")}})}})}}),
            "\"a.b\" = 1\n"
            "plugins {\n"
            "  docker {\n"
            "    host = \"x\"\n"
            "  }\n"
            "}\n"
            "token = \"abc\"\n");
}

}  // namespace
}  // namespace brindle::config

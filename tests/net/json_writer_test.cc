#include "net/json_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindle::json {
namespace {

std::string Quoted(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in;
    std::string out;  // without the surrounding quotes
  };
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"", ""},
      {"say \"hi\" \\ bye", R"(say \"hi\" \\ bye)"},
      {"\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {std::string("\0", 1), R"(\u0000)"},
      {"\x01\x0b\x1b\x1f", R"(\u0001\u000b\u001b\u001f)"},
      {"x < 3 && y > 2", R"(x \u003c 3 \u0026\u0026 y \u003e 2)"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)"},
      // Copied as UTF-8: DEL, Latin, a 4-byte character, a valid U+FFFD, U+2027.
      {"\x7f caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd \xe2\x80\xa7",
       "\x7f caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd \xe2\x80\xa7"},
      // One \ufffd per byte that does not start a valid sequence.
      {"a\xff"
       "b",
       R"(a\ufffdb)"},
      {"\xe2\x82", R"(\ufffd\ufffd)"},  // truncated at the end
      {"\xe2\x82"
       "A",
       R"(\ufffd\ufffdA)"},                       // cut short by ASCII
      {"\xc0\xaf", R"(\ufffd\ufffd)"},            // overlong
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},  // surrogate
      {"\x80\xc3\xa9", "\\ufffd\xc3\xa9"},        // stray continuation, then a valid char
      {std::string("done\0EOF\0", 9), R"(done\u0000EOF\u0000)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quoted(c.in), "\"" + c.out + "\"") << c.in;
}

// Long text is scanned eight bytes at a time: every byte value, at every offset
// of a word, is escaped as it is alone.
TEST(JsonWriterTest, EveryByteEscapesAloneOrAmidPlainText) {
  for (int b = 0; b < 256; ++b) {
    const std::string alone = Quoted(std::string(1, static_cast<char>(b)));
    const std::string inner = alone.substr(1, alone.size() - 2);
    for (std::size_t at = 0; at < 17; ++at) {
      const std::string before(at, 'a'), after(16 - at, 'z');
      ASSERT_EQ(Quoted(before + static_cast<char>(b) + after), "\"" + before + inner + after + "\"")
          << "byte " << b << " at " << at;
    }
  }
}

TEST(JsonWriterTest, RequestBodiesMatchTheWireForm) {
  EXPECT_EQ(EncodeRunnerStatus("3f2b8c1e-5d4a-4e7b-9c0d-1a2b3c4d5e6f"),
            R"({"id":"3f2b8c1e-5d4a-4e7b-9c0d-1a2b3c4d5e6f"})");
  EXPECT_EQ(EncodeRunnerIdentity("LAB-PC-07", "3f2b8c1e-5d4a-4e7b-9c0d-1a2b3c4d5e6f"),
            R"({"hostname":"LAB-PC-07","id":"3f2b8c1e-5d4a-4e7b-9c0d-1a2b3c4d5e6f"})");

  const std::vector<LogEntry> logs = {
      {"exec-42", "x < 3"},
      {"exec-42", "Script execution completed successfully" + std::string(kEndMarker)}};
  EXPECT_EQ(
      EncodeBatch("exec-42", &logs),
      R"({"executionID":"exec-42","logs":[{"executionID":"exec-42","message":"x \u003c 3"},)"
      R"({"executionID":"exec-42","message":"Script execution completed successfully\u0000EOF\u0000"}]})");

  // Each entry keeps its own ID, even where it differs from its neighbours'.
  const std::vector<LogEntry> mixed = {{"a", "1"}, {"b<", "2"}, {"a", "3"}};
  EXPECT_EQ(EncodeBatch("a", &mixed),
            R"({"executionID":"a","logs":[{"executionID":"a","message":"1"},)"
            R"({"executionID":"b\u003c","message":"2"},{"executionID":"a","message":"3"}]})");

  const std::vector<LogEntry> none;
  EXPECT_EQ(EncodeBatch("e", &none), R"({"executionID":"e","logs":[]})");

  // Built an entry at a time, with the end marker as a suffix, the body is the
  // same text, a message's unfinished UTF-8 sequence before the marker included.
  const BatchBuilder builder("exec-42");
  for (const std::vector<LogEntry>& entries :
       {std::vector<LogEntry>{}, logs,
        std::vector<LogEntry>{{"exec-42", "a\xe2\x82"}, {"exec-42", "<b>\n"}}}) {
    std::string built;
    builder.Open(built);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      std::string_view message = entries[i].Message;
      const bool last = i + 1 == entries.size() && message.ends_with(kEndMarker);
      if (last) message.remove_suffix(kEndMarker.size());
      builder.Add(built, i == 0, message, last ? kEndMarker : std::string_view());
    }
    BatchBuilder::Close(built);
    EXPECT_EQ(built, EncodeBatch("exec-42", &entries));
  }
  std::string marked;
  builder.Open(marked);
  builder.Add(marked, true, "a\xe2\x82", kEndMarker);
  BatchBuilder::Close(marked);
  const std::vector<LogEntry> joined = {{"exec-42", "a\xe2\x82" + std::string(kEndMarker)}};
  EXPECT_EQ(marked, EncodeBatch("exec-42", &joined));
  EXPECT_EQ(EncodeBatch("e", nullptr), R"({"executionID":"e","logs":null})");
}

TEST(JsonWriterTest, MapKeysInByteOrderAndNesting) {
  Writer w;
  w.BeginArray()
      .StringMap({{"b", "2"}, {"a", "1"}, {"Z", "0"}, {"\xc3\xa9", "3"}, {"_", "x"}})
      .StringMap({})
      .Null()
      .BeginArray()
      .EndArray()
      .String("<")
      .EndArray();
  // Byte order: 'Z' (0x5A) < '_' (0x5F) < 'a' < 'b' < 0xC3.
  EXPECT_EQ(w.text(), R"([{"Z":"0","_":"x","a":"1","b":"2","é":"3"},{},null,[],"\u003c"])");
}

}  // namespace
}  // namespace brindle::json

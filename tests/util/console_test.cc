/*
 * Pins down the exact bytes of console output: durations, attribute quoting, records and
 * timestamped lines as text and as JSON, and the escaping of outside text. The formatting
 * functions are called directly with a chosen time, while the writing functions are observed
 * through a sink set with SetSinkForTesting. The sink, the clock and the format outlast a single
 * call, so a test that replaces one puts it back before it ends. Timestamps in text form follow
 * the local zone and are masked where they meet fixed text, except in one check that builds its
 * own local time.
 */
#include "util/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "support/run_binary.h"
#include "util/quote.h"
#include "util/utf8.h"

namespace brindle::console {
namespace {

// Once the largest non-zero unit is found, the smaller ones follow even at zero: 3600 gives
// 1h0m0s, not 1h. Hours are the top unit, so 90000 seconds, which is 25 times 3600, stays 25h0m0s
// and does not turn into days.
TEST(ConsoleTest, DurationUsesLeadingNonZeroUnit) {
  struct Case {
    long long seconds;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{0, "0s"},
                                         {5, "5s"},
                                         {59, "59s"},
                                         {60, "1m0s"},
                                         {90, "1m30s"},
                                         {3600, "1h0m0s"},
                                         {3661, "1h1m1s"},
                                         {90000, "25h0m0s"}}) {
    EXPECT_EQ(FormatDuration(std::chrono::seconds(c.seconds)), c.text) << c.seconds;
  }
}

TEST(ConsoleTest, AttributeQuotingRule) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"docker", "docker"},
           {R"(C:\Users\user\.brindle\config.yaml)", R"(C:\Users\user\.brindle\config.yaml)"},
           {"", "\"\""},
           {"two words", "\"two words\""},
           {"a=b", "\"a=b\""},
           {"say \"hi\"", R"("say \"hi\"")"},
           {"tab\there", R"("tab\there")"},
           {std::string("nul\0x", 5), R"("nul\x00x")"},
           {"esc\x1b", R"("esc\x1b")"},
           {"bad\xff", R"("bad\xff")"},
           {"caf\xc3\xa9", "caf\xc3\xa9"},
           {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
           {"del\x7f", R"("del\x7f")"},
           {"back\\slash and space", R"("back\\slash and space")"},
           {"line\nfeed", R"("line\nfeed")"},
           {"carriage\rreturn", R"("carriage\rreturn")"},
           {"next\xc2\x85line", R"("next\u0085line")"},
           {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
       }) {
    EXPECT_EQ(QuoteIfNeeded(c.in), c.out) << c.in;
  }
}

// Every kind of record and timestamped line in both console formats: the text
// form, and one JSON object per line with the attributes as members.
TEST(ConsoleTest, RecordsInBothFormats) {
  // 2025-01-31 13:05:09.250 UTC; the text form shows local time (masked here).
  const auto when =
      std::chrono::system_clock::from_time_t(1738328709) + std::chrono::milliseconds(250);
  // JSON time is in UTC with milliseconds, so it can be compared exactly in any time zone. The
  // object is left open here and each row closes it.
  const std::string head = R"({"time":"2025-01-31T13:05:09.250Z",)";
  struct Case {
    std::function<std::string(Format)> write;
    std::string text, json;
  };
  const Case cases[] = {
      {[&](Format f) {
         return FormatRecord(f, Level::kInfo, "Using config file:",
                             {{"Config", R"(C:\Users\user\.brindle\config.yaml)"}}, when);
       },
       "TS INFO Using config file: Config=C:\\Users\\user\\.brindle\\config.yaml\n",
       head + R"("level":"INFO","msg":"Using config file:",)"
              R"("Config":"C:\\Users\\user\\.brindle\\config.yaml"})"
              "\n"},
      {[&](Format f) {
         // The raw literal already holds two backslashes between the path parts, and quoting
         // doubles them to four in both forms.
         return FormatRecord(
             f, Level::kError, "Error saving config",
             {{"error", R"(Config File "config" Not Found in "[C:\\Users\\user\\.brindle]")"}},
             when);
       },
       R"(TS ERROR Error saving config error="Config File \"config\" Not Found in \"[C:\\\\Users\\\\user\\\\.brindle]\"")"
       "\n",
       head +
           R"("level":"ERROR","msg":"Error saving config",)"
           R"("error":"Config File \"config\" Not Found in \"[C:\\\\Users\\\\user\\\\.brindle]\""})"
           "\n"},
      {[&](Format f) {
         // The number stays a JSON number without quotes, while the duration becomes the same text
         // in both forms.
         return FormatRecord(f, Level::kWarn, "m",
                             {{"n", 42}, {"frequency", Duration{std::chrono::seconds(90)}}}, when);
       },
       "TS WARN m n=42 frequency=1m30s\n",
       head + R"("level":"WARN","msg":"m","n":42,"frequency":"1m30s"})"
              "\n"},
      {[&](Format f) {
         // An attribute called level would clash with the record's own member, so JSON writes it
         // as _level. Text form has no such clash and keeps the name.
         return FormatRecord(f, Level::kInfo, "Runner is stopping",
                             {{"executions", -1}, {"job", ""}, {"level", "x"}}, when);
       },
       "TS INFO Runner is stopping executions=-1 job=\"\" level=x\n",
       head + R"("level":"INFO","msg":"Runner is stopping","executions":-1,"job":"","_level":"x"})"
              "\n"},
      {[&](Format f) { return FormatRecord(f, Level::kInfo, "", {}, when); }, "TS INFO \n",
       head + R"("level":"INFO","msg":""})"
              "\n"},
      {[&](Format f) { return FormatLine(f, Level::kInfo, "Docker is already running.\n", when); },
       "TS Docker is already running.\n",
       head + R"("level":"INFO","msg":"Docker is already running."})"
              "\n"},
      {[&](Format f) {
         // A timestamped line carries its level in JSON only; the text form leaves it out. In the
         // row above, the text's own final newline serves as the line end and does not appear in
         // msg.
         return FormatLine(f, Level::kError,
                           "Failed to start Docker: no. Please start it manually.", when);
       },
       "TS Failed to start Docker: no. Please start it manually.\n",
       head + R"("level":"ERROR","msg":"Failed to start Docker: no. Please start it manually."})"
              "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(testing::MaskTimestamps(c.write(Format::kText)), c.text);
    EXPECT_EQ(c.write(Format::kJson), c.json);
  }

  // mktime reads these fields as local time, so the expected text holds in any zone and this one
  // timestamp needs no mask.
  std::tm tm{};
  // Years count from 1900 and months from 0, so 125 and 0 mean January 2025.
  tm.tm_year = 125, tm.tm_mon = 0, tm.tm_mday = 31, tm.tm_hour = 14, tm.tm_min = 5, tm.tm_sec = 9;
  // A negative value lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  const auto local = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(FormatLine(Format::kText, Level::kInfo, "x", local), "2025/01/31 14:05:09 x\n");
}

// The switch reaches what the program writes to standard error, and only that:
// standard output keeps its lines.
TEST(ConsoleTest, FormatSwitchesStandardErrorOnly) {
  std::vector<std::pair<int, std::string>> got;
  // The text is copied into a string because the view need not outlive the call.
  SetSinkForTesting([&](int stream, std::string_view text) { got.emplace_back(stream, text); });
  SetClockForTesting([] { return std::chrono::system_clock::from_time_t(0); });
  SetFormat(Format::kJson);
  Warn("w", {{"n", 1}});
  LogLine("line");
  Println("plain");
  PrintErr("usage\n");
  // This is part of the test as well as the clean-up: the record that follows must come out as
  // text again.
  SetFormat(Format::kText);
  Info("i");
  SetClockForTesting(nullptr);
  // The sink holds a reference to a local variable, so it has to be removed before the test
  // returns.
  SetSinkForTesting(nullptr);
  const std::vector<std::pair<int, std::string>> want = {
      {2, R"({"time":"1970-01-01T00:00:00.000Z","level":"WARN","msg":"w","n":1})"
          "\n"},
      {2, R"({"time":"1970-01-01T00:00:00.000Z","level":"INFO","msg":"line"})"
          "\n"},
      {1, "plain\n"},
      {2, "usage\n"},
      {2, "TS INFO i\n"},
  };
  // Stops here on a mismatch, since the loop indexes both vectors by the wanted size.
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << i;
    EXPECT_EQ(testing::MaskTimestamps(got[i].second), want[i].second) << i;
  }
}

TEST(ConsoleTest, ConcurrentLinesNeverMix) {
  std::vector<std::string> lines;
  // The vector has no lock of its own: the test relies on the console passing lines to the sink
  // one at a time.
  SetSinkForTesting([&](int, std::string_view text) { lines.emplace_back(text); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats a single letter, so a line mixed from two threads would show a second
      // letter.
      for (int i = 0; i < 200; ++i) LogLine(std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
    // The local timestamp takes 19 characters and a space, as in "2025/01/31 14:05:09 ", so the
    // 100 letters start at index 20.
    const std::string body = line.substr(20, 100);
    EXPECT_EQ(body, std::string(100, body[0]));
    EXPECT_EQ(line.back(), '\n');
  }
}

TEST(ConsoleTest, LogLineAddsNewlineOnlyWhenMissing) {
  std::string got;
  SetSinkForTesting([&](int, std::string_view text) { got += text; });
  LogLine("one");
  LogLine("two\n");
  SetSinkForTesting(nullptr);
  EXPECT_EQ(testing::MaskTimestamps(got), "TS one\nTS two\n");
}

// Text from outside (an image name, an engine's or a server's error text) in
// any one-line form cannot start a console line of its own or drive the
// terminal; the program's own texts come out unchanged.
TEST(ConsoleTest, OutsideTextCannotStartALine) {
  // After the first newline comes what looks like a genuine record. The rest are other ways to
  // break or redraw a line: a carriage return, an escape sequence, U+0085, U+2028 and an invalid
  // byte.
  const std::string forged =
      "img\n2025/01/31 14:05:09 ERROR forged\r\x1b[2K\xc2\x85\xe2\x80\xa8\xff";
  const std::string escaped = R"(img\n2025/01/31 14:05:09 ERROR forged\r\x1b[2K\u0085\u2028\xff)";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
    std::string prefix;  // of the line, after the masked timestamp
  };
  // One newline at the very end of a timestamped line counts as its terminator and is not escaped;
  // those inside the text are.
  const Case cases[] = {
      {"record message", [](const std::string& t) { Info("Image " + t); }, "TS INFO Image "},
      {"timestamped line", [](const std::string& t) { LogLine("Docker is not running: " + t); },
       "TS Docker is not running: "},
      {"timestamped line with its own newline",
       [](const std::string& t) { LogLine("Docker is not running: " + t + "\n"); },
       "TS Docker is not running: "},
      {"plain line", [](const std::string& t) { Println("Failed to send logs to server: " + t); },
       "Failed to send logs to server: "},
  };
  for (const Case& c : cases) {
    std::string got;
    SetSinkForTesting([&](int, std::string_view text) { got += text; });
    c.write(forged);
    // Only the tab changes here. Backslashes and quotes pass through as they are, unlike in a
    // quoted attribute.
    c.write("tab\tand \\ \"quotes\" stay readable");
    c.write("caf\xc3\xa9 Windows path C:\\Users\\x");
    SetSinkForTesting(nullptr);
    // The wanted text is masked too, because the forged part contains a date and time that the
    // mask may also replace.
    EXPECT_EQ(testing::MaskTimestamps(got),
              testing::MaskTimestamps(c.prefix + escaped + "\n" + c.prefix +
                                      R"(tab\tand \ "quotes" stay readable)"
                                      "\n" +
                                      c.prefix + "caf\xc3\xa9 Windows path C:\\Users\\x\n"))
        << c.name;
  }
}

// In JSON, outside text in a message, an attribute or a timestamped line stays
// inside its string: each write is one line that a JSON reader takes back to
// the text (invalid bytes as U+FFFD), with no raw character that could end the
// line or drive a terminal.
TEST(ConsoleTest, OutsideTextStaysInsideItsJsonString) {
  const std::string forged =
      "img\n{\"level\":\"ERROR\"}\r\x1b[2K\x7f\xc2\x85\xe2\x80\xa8\xe2\x80\xa9\xff\"\\ caf\xc3\xa9";
  const auto when = std::chrono::system_clock::from_time_t(0);
  struct Case {
    const char* name;
    std::string line;
    const char* member;  // holds the forged text
  };
  const Case cases[] = {
      {"message", FormatRecord(Format::kJson, Level::kInfo, forged, {}, when), "msg"},
      {"attribute value", FormatRecord(Format::kJson, Level::kWarn, "m", {{"error", forged}}, when),
       "error"},
      {"attribute key", FormatRecord(Format::kJson, Level::kWarn, "m", {{forged, 1}}, when), ""},
      {"timestamped line", FormatLine(Format::kJson, Level::kInfo, forged, when), "msg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.line.ends_with("}\n"));
    // The final newline is taken off first, as it is the one raw control character that the line
    // is meant to hold.
    const std::string body = c.line.substr(0, c.line.size() - 1);
    EXPECT_EQ(EscapeControls(body), body);  // nothing raw that the text form escapes
    // parse throws on malformed JSON or on anything after the object, which fails the test.
    const nlohmann::json doc = nlohmann::json::parse(body);
    // An empty member name marks the row where the forged text is the key, so it is looked up by
    // its sanitized form.
    if (*c.member) {
      EXPECT_EQ(doc.at(c.member).get<std::string>(), utf8::Sanitize(forged));
    } else {
      EXPECT_EQ(doc.at(utf8::Sanitize(forged)).get<int>(), 1);
    }
  }
}

}  // namespace
}  // namespace brindle::console

#include "util/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "support/run_binary.h"

namespace brindle::console {
namespace {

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

TEST(ConsoleTest, RecordLayoutMatchesExamples) {
  std::tm tm{};
  tm.tm_year = 125, tm.tm_mon = 0, tm.tm_mday = 31, tm.tm_hour = 14, tm.tm_min = 5, tm.tm_sec = 9;
  tm.tm_isdst = -1;
  const auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(FormatRecord(Level::kInfo, "Using config file:",
                         {{"Config", R"(C:\Users\user\.brindle\config.yaml)"}}, when),
            "2025/01/31 14:05:09 INFO Using config file: "
            "Config=C:\\Users\\user\\.brindle\\config.yaml\n");
  EXPECT_EQ(
      FormatRecord(
          Level::kError, "Error saving config",
          {{"error", R"(Config File "config" Not Found in "[C:\\Users\\user\\.brindle]")"}}, when),
      R"(2025/01/31 14:05:09 ERROR Error saving config error="Config File \"config\" Not Found in \"[C:\\\\Users\\\\user\\\\.brindle]\"")"
      "\n");
  EXPECT_EQ(FormatRecord(Level::kWarn, "m",
                         {{"n", 42}, {"frequency", Duration{std::chrono::seconds(90)}}}, when),
            "2025/01/31 14:05:09 WARN m n=42 frequency=1m30s\n");
}

TEST(ConsoleTest, ConcurrentLinesNeverMix) {
  std::vector<std::string> lines;
  SetSinkForTesting([&](int, std::string_view text) { lines.emplace_back(text); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) LogLine(std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& line : lines) {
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
  const std::string forged =
      "img\n2025/01/31 14:05:09 ERROR forged\r\x1b[2K\xc2\x85\xe2\x80\xa8\xff";
  const std::string escaped = R"(img\n2025/01/31 14:05:09 ERROR forged\r\x1b[2K\u0085\u2028\xff)";
  struct Case {
    const char* name;
    std::function<void(const std::string&)> write;
    std::string prefix;  // of the line, after the masked timestamp
  };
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
    c.write("tab\tand \\ \"quotes\" stay readable");
    c.write("caf\xc3\xa9 Windows path C:\\Users\\x");
    SetSinkForTesting(nullptr);
    EXPECT_EQ(testing::MaskTimestamps(got),
              testing::MaskTimestamps(c.prefix + escaped + "\n" + c.prefix +
                                      R"(tab\tand \ "quotes" stay readable)"
                                      "\n" +
                                      c.prefix + "caf\xc3\xa9 Windows path C:\\Users\\x\n"))
        << c.name;
  }
}

}  // namespace
}  // namespace brindle::console

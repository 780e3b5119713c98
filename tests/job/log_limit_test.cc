// The log limit: what reaches the server before, at and after the limit, and
// that the limiter holds no more than its tail.
#include "job/log_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brindle::job {
namespace {

struct Limited {
  std::vector<std::string> sent;
  bool reached = false;
  std::uint64_t omitted_lines = 0, omitted_bytes = 0;
};

Limited Limit(std::uint64_t limit, std::size_t tail, const std::vector<std::string>& lines) {
  Limited run;
  LogLimiter limiter([&](std::string_view m) { run.sent.emplace_back(m); }, limit, "LIMIT", tail);
  for (const std::string& line : lines) limiter.Line(line);
  limiter.Finish();
  run.reached = limiter.reached();
  run.omitted_lines = limiter.omitted_lines();
  run.omitted_bytes = limiter.omitted_bytes();
  return run;
}

const std::string kNotice = LogLimiter::NoticeText("LIMIT");

TEST(LogLimitTest, Texts) {
  EXPECT_EQ(LogLimiter::NoticeText("16 MiB"),
            "Job log limit reached (16 MiB): further output is not sent until the job ends");
  EXPECT_EQ(LogLimiter::OmittedText(12000, 1008ull << 20),
            "... 12000 lines (1008.0 MiB) omitted ...");
  EXPECT_EQ(LogLimiter::OmittedText(3, 3ull << 19), "... 3 lines (1.5 MiB) omitted ...");
  EXPECT_EQ(LogLimiter::OmittedText(0, 0), "... 0 lines (0.0 MiB) omitted ...");
}

TEST(LogLimitTest, TableOfCases) {
  const std::string e_acute = "\xC3\xA9";         // two bytes
  const std::string g_clef = "\xF0\x9D\x84\x9E";  // four bytes
  struct Case {
    const char* what;
    std::uint64_t limit;
    std::size_t tail;
    std::vector<std::string> lines;
    std::vector<std::string> sent;
    std::uint64_t omitted_lines, omitted_bytes;
  } cases[] = {
      {"no limit",
       0,
       16,
       {"aaaa", "", "bbbbbbbbbbbbbbbbbbbbbbbb"},
       {"aaaa", "", "bbbbbbbbbbbbbbbbbbbbbbbb"},
       0,
       0},
      {"up to the limit exactly, line ends counted",
       8,
       16,
       {"abc", "", "de"},
       {"abc", "", "de"},
       0,
       0},
      {"the line that crosses is cut, its rest kept",
       10,
       16,
       {"aaaa", "bbbbbbbb", "cc"},
       {"aaaa", "bbbb", kNotice, LogLimiter::OmittedText(0, 0), "bbbb", "cc"},
       0,
       0},
      {"empty lines count",
       3,
       16,
       {"", "", "", "", "x"},
       {"", "", "", kNotice, LogLimiter::OmittedText(0, 0), "", "x"},
       0,
       0},
      {"at the limit, a line of any size is kept whole",
       5,
       16,
       {"abcd", "e"},
       {"abcd", kNotice, LogLimiter::OmittedText(0, 0), "e"},
       0,
       0},
      {"never cut inside a character",
       6,
       16,
       {"ab" + e_acute + e_acute},
       {"ab" + e_acute, kNotice, LogLimiter::OmittedText(0, 0), e_acute},
       0,
       0},
      {"a four-byte character that does not fit goes whole",
       4,
       16,
       {"a" + g_clef + "b"},
       {"a", kNotice, LogLimiter::OmittedText(0, 0), g_clef + "b"},
       0,
       0},
      // Each kept line costs its bytes and one for its length.
      {"the tail keeps the last lines that fit",
       2,
       16,
       {"x", "11111", "22222", "33333", "44444", "55555"},
       {"x", kNotice, LogLimiter::OmittedText(3, 15), "44444", "55555"},
       3,
       15},
      {"a line longer than the tail keeps its end",
       2,
       16,
       {"x", "1111", "abcdefghijklmnopqrstuvwxyz"},
       {"x", kNotice, LogLimiter::OmittedText(1, 15), "lmnopqrstuvwxyz"},
       1,
       15},
      {"and never starts inside a character",
       2,
       16,
       {"x", "abcdefghijkl" + e_acute + "mnopqrstuvwxyz"},
       {"x", kNotice, LogLimiter::OmittedText(0, 14), "mnopqrstuvwxyz"},
       0,
       14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Limited run = Limit(c.limit, c.tail, c.lines);
    EXPECT_EQ(run.sent, c.sent);
    EXPECT_EQ(run.reached, c.omitted_lines + c.omitted_bytes > 0 ||
                               std::find(c.sent.begin(), c.sent.end(), kNotice) != c.sent.end());
    EXPECT_EQ(run.omitted_lines, c.omitted_lines);
    EXPECT_EQ(run.omitted_bytes, c.omitted_bytes);
  }
}

// However much a job prints and in whatever lines, every byte is sent, kept or
// counted as omitted, what is sent before the notice fits the limit and what
// is kept fits the tail.
TEST(LogLimitTest, EveryByteIsAccountedForAndTheTailIsBounded) {
  constexpr std::uint64_t kLimit = 1000;
  constexpr std::size_t kTail = 300;
  for (std::size_t width : {0u, 1u, 7u, 100u, 299u, 300u, 5000u}) {
    SCOPED_TRACE(width);
    std::vector<std::string> lines;
    std::uint64_t total = 0;
    for (int i = 0; i < 2000; ++i) {
      lines.push_back(std::string(width + i % 3, 'a' + i % 26));
      total += lines.back().size();
    }
    const Limited run = Limit(kLimit, kTail, lines);
    ASSERT_TRUE(run.reached);
    const auto notice = std::find(run.sent.begin(), run.sent.end(), kNotice);
    ASSERT_NE(notice, run.sent.end());
    ASSERT_EQ(notice[1], LogLimiter::OmittedText(run.omitted_lines, run.omitted_bytes));
    std::uint64_t before = 0, after = 0, after_records = 0;
    for (auto it = run.sent.begin(); it != notice; ++it) before += it->size() + 1;
    for (auto it = notice + 2; it != run.sent.end(); ++it) {
      after += it->size();
      after_records += it->size() + (it->size() < 128 ? 1 : 2);
    }
    EXPECT_LE(before, kLimit);
    EXPECT_LE(after_records, kTail);
    const auto sent_before = static_cast<std::uint64_t>(notice - run.sent.begin());
    EXPECT_EQ(before - sent_before + after + run.omitted_bytes, total);
  }
}

}  // namespace
}  // namespace brindle::job

// The two ways exec output reaches the log: held until the script ends, or
// live. The same inputs give the same lines where the streams do not take turns
// inside a line; live lines never mix the streams and go out as they complete.
#include "docker/output_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "executor_support.h"
#include "support/fake_engine.h"
#include "support/run_binary.h"

namespace brindle::docker {
namespace {

using testing::Frame;
using testing::RecordingReport;
using Strings = std::vector<std::string>;
constexpr std::chrono::microseconds kNoPause{0};

// Hands out the chunks one a read (or the bytes in pieces of at most `step`),
// calling `before` with the count of reads so far ahead of each read; then
// ends, or fails with `failure`.
class PacedReader : public Reader {
 public:
  explicit PacedReader(Strings chunks) : chunks_(std::move(chunks)) {}
  PacedReader(const std::string& data, std::size_t step, std::string failure = "")
      : failure_(std::move(failure)) {
    for (std::size_t at = 0; at < data.size(); at += step) chunks_.push_back(data.substr(at, step));
  }
  std::function<void(int)> before;
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (before) before(reads_);
    ++reads_;
    if (next_ == chunks_.size()) {
      if (!failure_.empty()) return Error(failure_);
      return std::size_t{0};
    }
    std::string& chunk = chunks_[next_];
    const std::size_t take = std::min(n, chunk.size());
    std::copy_n(chunk.data(), take, buf);
    chunk.erase(0, take);
    if (chunk.empty()) ++next_;
    return take;
  }

 private:
  Strings chunks_;
  std::string failure_;
  std::size_t next_ = 0;
  int reads_ = 0;
};

// An execution's execs: the dependencies' outputs, then the script's.
struct Execs {
  Strings dependencies;
  std::string script;
};

Strings Held(const Execs& execs) {
  brindle::testing::TempDir dir;
  HeldOutput held(dir.path(), 64, kNoPause);  // a small bound: most of it goes through the file
  for (const std::string& stream : execs.dependencies) {
    PacedReader reader(stream, 5);
    EXPECT_FALSE(held.Read(reader, true));
  }
  PacedReader reader(execs.script, 5);
  EXPECT_FALSE(held.Read(reader, false));
  RecordingReport report;
  held.LogLines(report);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  return report.Entries();
}

Strings Live(const Execs& execs, std::size_t step) {
  RecordingReport report;
  LiveOutput live(report, kNoPause);
  for (std::size_t i = 0; i < execs.dependencies.size(); ++i) {
    PacedReader reader(execs.dependencies[i], step);
    EXPECT_FALSE(live.Read(reader, i + 1 == execs.dependencies.size()));
  }
  PacedReader reader(execs.script, step);
  EXPECT_FALSE(live.Read(reader, false));
  live.Finish();
  return report.Entries();
}

// What `python -u` sends for print(text, file=...): the text, then the line end.
std::string Printed(int stream, const std::string& text) {
  return Frame(stream, text) + Frame(stream, "\n");
}

TEST(OutputLinesTest, TheSameLinesThroughBothPathsWhereStreamsDoNotShareALine) {
  const std::string esc = "\x1b";
  struct Case {
    const char* name;
    Execs execs;
    Strings lines;
  };
  const Case cases[] = {
      {"lines of both streams, printed piecewise",
       {{}, Printed(1, "one") + Printed(2, "two") + Printed(1, "three") + Printed(2, "four")},
       {"log: one", "log: two", "log: three", "log: four"}},
      {"cleaning: colours, blank lines, trimming, a report inside a line",
       {{},
        Frame(1, esc + "[31mred" + esc + "[0m\r\n\n   \n  padded  \n") +
            Frame(2, "Collecting a 1.0/2.0 MB 1.0 MB/s eta 0:00:01 done\n") +
            Frame(1, "caf\xc3\xa9 \xe2\x9c\x93\n")},
       {"log: red", "log: padded", "log: Collecting a done", "log: caf"}},
      {"the last dependency's unfinished line joins the script's first",
       {{Frame(1, "Collecting six\n") + Frame(2, "WARNING: old pip\n"),
         Frame(1, "Installed without newline")},
        Frame(1, "first\n\n  second  \n") + Frame(2, "third")},
       {"log: Collecting six", "log: WARNING: old pip", "log: Installed without newlinefirst",
        "log: second", "log: third"}},
      {"an earlier dependency's unfinished line stays a line",
       {{Frame(1, "no newline"), Frame(2, "second dependency\n")}, Printed(1, "script")},
       {"log: no newline", "log: second dependency", "log: script"}},
      {"a script that prints nothing after an unfinished dependency line",
       {{Frame(1, "last words")}, ""},
       {"log: last words"}},
      {"nothing at all", {{"", ""}, ""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Held(c.execs), c.lines);
    EXPECT_EQ(Live(c.execs, 1 << 20), c.lines) << "read at once";
    EXPECT_EQ(Live(c.execs, 3), c.lines) << "read in pieces";
  }
}

// Streams that take turns inside a line: the held text joins them in arrival
// order, live lines keep each stream's own.
TEST(OutputLinesTest, LiveLinesNeverMixTheStreams) {
  const Execs execs{{}, Frame(1, "out ") + Frame(2, "err") + Frame(1, "line\n") + Frame(2, "\n")};
  EXPECT_EQ(Held(execs), (Strings{"log: out errline"}));
  EXPECT_EQ(Live(execs, 1 << 20), (Strings{"log: out line", "log: err"}));
}

// A live line goes out once its line end arrived and the stream pauses, before
// anything more is read; held lines wait for the end.
TEST(OutputLinesTest, ALiveLineGoesOutBeforeTheNextArrives) {
  RecordingReport report;
  LiveOutput live(report, kNoPause);
  PacedReader reader({Frame(1, "first"), Frame(1, "\n"), Frame(1, "second"), Frame(1, "\n")});
  std::vector<Strings> seen;
  reader.before = [&](int reads) {
    if (reads == 1 || reads == 2 || reads == 4) seen.push_back(report.Entries());
  };
  ASSERT_FALSE(live.Read(reader, false));
  EXPECT_EQ(seen, (std::vector<Strings>{{}, {"log: first"}, {"log: first", "log: second"}}));
  EXPECT_EQ(report.Entries(), (Strings{"log: first", "log: second"}));
}

// A read that fails: the held output keeps nothing of that exec, the live one
// keeps the lines it logged and drops the unfinished ones.
TEST(OutputLinesTest, AFailedReadCostsThatExecsOutput) {
  const std::string stream = Printed(1, "done") + Frame(1, "half") + Frame(1, "x").substr(0, 4);
  brindle::testing::TempDir dir;
  HeldOutput held(dir.path(), 4, kNoPause);
  PacedReader ok(Frame(1, "kept"), 100);
  ASSERT_FALSE(held.Read(ok, true));
  PacedReader broken(stream, 100);
  EXPECT_EQ(held.Read(broken, true).message(), "unexpected EOF");
  RecordingReport heldReport;
  held.LogLines(heldReport);
  EXPECT_EQ(heldReport.Entries(), Strings{"log: kept"});

  RecordingReport report;
  LiveOutput live(report, kNoPause);
  PacedReader last(Frame(1, "carried"), 100);
  ASSERT_FALSE(live.Read(last, true));
  PacedReader failing(stream, 100);
  EXPECT_EQ(live.Read(failing, false).message(), "unexpected EOF");
  live.Finish();
  // The carried line went into "done" before the failure.
  EXPECT_EQ(report.Entries(), (Strings{"log: carrieddone"}));
}

}  // namespace
}  // namespace brindle::docker

#include "docker/clean_logs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "docker/frame_decoder.h"
#include "support/fake_engine.h"

namespace brindle::docker {
namespace {

using testing::Frame;

// Hands out the bytes in pieces of at most `step`, then ends or fails.
class ScriptedReader : public Reader {
 public:
  ScriptedReader(std::string data, std::size_t step, std::string failure = "")
      : data_(std::move(data)), step_(step), failure_(std::move(failure)) {}
  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ == data_.size()) {
      if (!failure_.empty()) return Error(failure_);
      return std::size_t{0};
    }
    const std::size_t take = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, take, buf);
    pos_ += take;
    return take;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::string failure_;
  std::size_t pos_ = 0;
};

const std::string kFourFrames =
    Frame(1, "out1\n") + Frame(2, "err1\n") + Frame(1, "") + Frame(1, "out2");

TEST(FrameDecoderTest, JoinsPayloadsInArrivalOrderWhateverTheReadSizes) {
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{1} << 20}) {
    ScriptedReader reader(kFourFrames, step);
    OutputBuffer out;
    EXPECT_FALSE(DecodeFrames(reader, out)) << step;
    EXPECT_EQ(out.view(), "out1\nerr1\nout2") << step;
  }
  // Payloads larger than one read and than the buffer's first room.
  const std::string big(3 << 20, 'b');
  ScriptedReader reader(Frame(1, big) + Frame(2, "e") + Frame(1, big), 100000);
  OutputBuffer out;
  EXPECT_FALSE(DecodeFrames(reader, out));
  EXPECT_TRUE(out.view() == big + "e" + big);

  ScriptedReader cleanedReader(kFourFrames, 5);
  Result<std::string> cleaned = cleanDockerLogs(cleanedReader);
  ASSERT_TRUE(cleaned.ok());
  EXPECT_EQ(cleaned.value(), "out1\nerr1\nout2");
}

// The frame reader reads as much as its buffer holds at once, however small
// the frames, and hands out each payload's pieces with their stream.
TEST(FrameDecoderTest, ReadsInLargeChunksAndTellsTheStreams) {
  class CountingReader : public Reader {
   public:
    explicit CountingReader(std::string data) : data_(std::move(data)) {}
    Result<std::size_t> Read(char* buf, std::size_t n) override {
      ++reads;
      const std::size_t take = std::min(n, data_.size() - pos_);
      std::copy_n(data_.data() + pos_, take, buf);
      pos_ += take;
      return take;
    }
    int reads = 0;

   private:
    std::string data_;
    std::size_t pos_ = 0;
  };
  std::string stream, expected;
  for (int i = 0; i < 1000; ++i) {
    const std::string line = "line " + std::to_string(i);
    stream += Frame(1, line) + Frame(2, "\n");
    expected += line + "\n";
  }
  CountingReader reader(stream);
  FrameReader frames(reader, 4096);
  int waits = 0;
  frames.OnWait([&] { ++waits; });
  std::string joined, streams;
  int ends = 0;
  FrameReader::Piece piece;
  while (frames.Next(piece).value()) {
    joined += piece.bytes;
    if (streams.size() < 4) streams += std::to_string(piece.stream);
    ends += piece.frame_end;
  }
  EXPECT_EQ(joined, expected);
  EXPECT_EQ(streams, "1212");
  EXPECT_EQ(ends, 2000);
  // Each read fills the buffer but for a header's first bytes carried over.
  EXPECT_LE(reader.reads, static_cast<int>(stream.size() / (4096 - 8)) + 2);
  EXPECT_LE(waits, reader.reads);
}

TEST(FrameDecoderTest, EndOfStreamAndReadFailures) {
  const std::string header5 = Frame(1, "hello").substr(0, 8);
  struct Case {
    const char* name;
    std::string stream;
    std::string failure;  // read error once the bytes are used up
    std::string error;    // "" for success
  };
  const std::vector<Case> cases = {
      {"empty stream", "", "", ""},
      {"ends three bytes into a header", std::string(3, '\1'), "", "unexpected EOF"},
      {"ends after a header announcing five bytes", header5, "", "EOF"},
      {"ends two bytes into that payload", header5 + "he", "", "unexpected EOF"},
      {"ends inside a later header", Frame(1, "ok") + std::string(7, '\0'), "", "unexpected EOF"},
      {"read fails between frames", Frame(1, "ok"), "connection reset by peer",
       "connection reset by peer"},
      {"read fails inside a payload", header5 + "he", "connection reset by peer",
       "connection reset by peer"},
  };
  for (const Case& c : cases) {
    ScriptedReader reader(c.stream, 2, c.failure);
    Result<std::string> out = cleanDockerLogs(reader);
    if (c.error.empty()) {
      ASSERT_TRUE(out.ok()) << c.name;
      EXPECT_EQ(out.value(), "") << c.name;
    } else {
      ASSERT_FALSE(out.ok()) << c.name;
      EXPECT_EQ(out.error().message(), c.error) << c.name;
    }
  }
}

TEST(FrameDecoderTest, ForgedHugeLengthFailsWithoutReservingIt) {
  std::string header(8, '\0');
  header[4] = header[5] = header[6] = header[7] = '\xff';
  ScriptedReader reader(header + "abc", 3);
  OutputBuffer out;
  EXPECT_EQ(DecodeFrames(reader, out).message(), "unexpected EOF");
  EXPECT_EQ(out.size(), 0u);
  EXPECT_LT(out.capacity(), std::size_t{64} << 20);
}

// The text through a StreamCleaner in pieces of `step` bytes.
std::string CleanStreamed(std::string_view text, std::size_t step) {
  StreamCleaner cleaner;
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += step) cleaner.Feed(text.substr(at, step), out);
  cleaner.Finish(out);
  return out;
}

// The text in pieces cut at random places.
std::string CleanStreamedRandomly(std::string_view text, std::mt19937& rng) {
  StreamCleaner cleaner;
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t step = 1 + rng() % 9;
    cleaner.Feed(text.substr(at, step), out);
    at += step;
  }
  cleaner.Finish(out);
  return out;
}

TEST(CleanOutputTest, Examples) {
  const std::string esc = "\x1b";
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"Collecting six\r\n", "Collecting six\n"},
      {esc + "[31mError" + esc + "[0m: bad\n", "Error: bad\n"},
      {"na\xc3\xafve caf\xc3\xa9 \xe2\x9c\x93\n", "nave caf\n"},
      {"a\n\n  \n\tb  \n\n", "a\nb\n"},
      {"\n\nhello", "hello"},
      {" \t\r\n \n\f", ""},
      {"", ""},
      {"progress 10%\rprogress 100%\n", "progress 10%\rprogress 100%\n"},
      {"Downloading x.whl (1.2 MB)\n   \xe2\x94\x81\xe2\x94\x81\xe2\x94\x81 1.2/1.2 MB 3.4 MB/s "
       "eta 0:00:00\nInstalled\n",
       "Downloading x.whl (1.2 MB)\nInstalled\n"},
      {"Collecting a\n1.0/2.0 MB 1.0 MB/s eta 0:00:01 done\n", "Collecting a done\n"},
      {esc + "]0;title\x07text\n", esc + "]0;title\x07text\n"},
      {"abc\xff"
       "def\n",
       "abcdef\n"},
      // A colour code inside a progress report goes first, so the report still matches.
      {"x\n" + esc + "[32m5.0/9.0 kB" + esc + "[0m 1.0 kB/s eta 0:00:01\ny", "x\ny"},
      // Vertical tab is trimmed at the ends but is not white space for the patterns.
      {"\va\v\n\v\n", "a\n"},
      {"one\n\n\n\ntwo\n", "one\ntwo\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanOutput(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_EQ(CleanOutputPlainly(c.in), c.out) << ::testing::PrintToString(c.in);
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{5}})
      EXPECT_EQ(CleanStreamed(c.in, step), c.out) << ::testing::PrintToString(c.in) << step;
  }
}

// CleanOutput tries each pattern only where a match can start; it must remove
// exactly what plain global replacements remove.
TEST(CleanOutputTest, MatchesPlainGlobalReplacement) {
  const std::string esc = "\x1b";
  const std::vector<std::string> inputs = {
      esc + "[" + esc + "[1m1m" + esc + "[",     // a sequence left behind by removing an inner one
      esc + "[12;" + esc + "[0mx" + esc + "[9",  // unfinished sequences
      "\n\n\n",
      "\n",
      "a\n\n",
      "\n \n\ta\n\n\n b \n\r\n\n",
      "x 1/2 kB 3 kB/s eta 1 2/3 MB 4 MB/s eta 0:01\n\n5/6 GB 7 GB/s eta 9y",
      "eta 0:00:01.5/2.0 MB 1 MB/s eta 0:01",
      "1.2/3.4 MB 5.6 MB/s eta 0:00:01",
      "\v\n\va\v\n\n\v",
      // Progress reports: the white space before one (line feeds included) goes with
      // it, a number cut by the previous report starts the next one, and a report
      // that lacks any part stays.
      "a \t\n\r\f 1/2 kB 3 kB/s eta 4:5 b",
      "\v1/2 kB 3 kB/s eta 4",
      "1/2 kB 3 kB/s eta 4.5/6 kB 7 kB/s eta 8",
      "1/2 kB 3 kB/s eta 45/6 kB 7 kB/s eta 8",
      "x1/2 kB 3 kB/s eta 4 and ..7/8 MB 9 GB/s eta ::",
      "1/2 kB 3 kB/s eta x",
      "1/2 kB 3 B/s eta 4",
      "1/2 kB  3 kB/s eta 4",
      "/2 kB 3 kB/s eta 4",
      "1/ kB 3 kB/s eta 4",
      "B/s eta 1/2 kB 3 kB/s eta 4",
      "1/2 TB 3 kB/s eta 4",
      "1\xff/2 kB 3 kB/s eta 4",
      "1/2 kB 3 k\x1b[0mB/s eta 4\n",
  };
  for (const std::string& in : inputs) {
    const std::string plain = CleanOutputPlainly(in);
    EXPECT_EQ(CleanOutput(in), plain) << ::testing::PrintToString(in);
    for (std::size_t step = 1; step <= in.size(); ++step)
      EXPECT_EQ(CleanStreamed(in, step), plain) << ::testing::PrintToString(in) << " " << step;
  }
}

// Random texts made of the pieces the patterns are built from, so that near
// misses of every kind come up; the seed is fixed, so a failure repeats.
TEST(CleanOutputTest, MatchesPlainGlobalReplacementOnRandomTexts) {
  const std::vector<std::string> pieces = {"\x1b",
                                           "[",
                                           "\x1b[",
                                           "0",
                                           "12",
                                           ";",
                                           "m",
                                           "K",
                                           "x",
                                           ".",
                                           "/",
                                           " ",
                                           "  ",
                                           "kB",
                                           "MB",
                                           "G",
                                           "B",
                                           "B/s",
                                           " eta ",
                                           "eta",
                                           ":",
                                           "0:00:01",
                                           "1.2/3.4 MB 5.6 MB/s eta 0:00:01",
                                           "\n",
                                           "\n\n",
                                           "\r",
                                           "\t",
                                           "\v",
                                           "\f",
                                           "\xff",
                                           "\xc3\xa9",
                                           "\xe2\x94\x81"};
  std::mt19937 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    std::string in;
    for (int n = rng() % 24; n > 0; --n) in += pieces[rng() % pieces.size()];
    const std::string plain = CleanOutputPlainly(in);
    ASSERT_EQ(CleanOutput(in), plain) << ::testing::PrintToString(in);
    ASSERT_EQ(CleanStreamedRandomly(in, rng), plain) << ::testing::PrintToString(in);
  }
}

// The stream settles as early as it can: a line goes out once its line end and
// what follows it show no report can join it; a held line end goes at a pause.
TEST(StreamCleanerTest, LinesGoOutAsSoonAsTheyAreSettled) {
  StreamCleaner cleaner;
  std::string out;
  cleaner.Feed("\x1b[3", out);
  EXPECT_EQ(out, "");
  cleaner.Feed("1mfirst  ", out);
  EXPECT_EQ(out, "first");
  cleaner.Feed("line\n", out);
  EXPECT_EQ(out, "first  line") << "the line end may still start a report's white space";
  cleaner.Feed("second\n\n", out);
  EXPECT_EQ(out, "first  line\nsecond");
  cleaner.Settle(out);
  EXPECT_EQ(out, "first  line\nsecond\n");
  // After the pause a report no longer joins the line before it.
  cleaner.Feed("1.0/2.0 MB 1.0 MB/s eta 0:00:01 done\n", out);
  cleaner.Feed("  9", out);
  cleaner.Finish(out);
  EXPECT_EQ(out, "first  line\nsecond\ndone\n9");
  EXPECT_EQ(CleanOutput("first  line\nsecond\n\n1.0/2.0 MB 1.0 MB/s eta 0:00:01 done\n  9"),
            "first  line\nsecond done\n9");

  // A flood of blank lines is held as one line end.
  StreamCleaner blank;
  out.clear();
  blank.Feed("a", out);
  for (int i = 0; i < 100000; ++i) blank.Feed("\n \n", out);
  blank.Feed("b", out);
  blank.Finish(out);
  EXPECT_EQ(out, "a\nb");
}

}  // namespace
}  // namespace brindle::docker

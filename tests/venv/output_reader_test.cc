// The output reader's line rules and the joining of the two streams.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "venv/executor.h"
#include "util/quote.h"

namespace brindle {
namespace {

using platform::Stream;

struct Chunk {
  Stream stream;
  std::string data;  // empty: the stream ends
};

// An emit that copies each line while its view is valid.
LineSplitter::Emit Into(std::vector<std::string>& lines) {
  return [&lines](std::span<const std::string_view> batch) {
    lines.insert(lines.end(), batch.begin(), batch.end());
  };
}

std::vector<std::string> ReadHeldIn(const std::vector<Chunk>& chunks, std::size_t maxLine,
                                     std::size_t heldMemory) {
  std::vector<std::string> lines;
  ScriptOutputReader reader(Into(lines), maxLine, heldMemory);
  for (const Chunk& c : chunks) reader.OnData(c.stream, c.data);
  reader.Finish();
  return lines;
}

// The lines, which must not depend on whether the held standard error fits in
// memory: the same chunks go through with room for it and with 2 bytes.
std::vector<std::string> Read(const std::vector<Chunk>& chunks, std::size_t maxLine = 64 * 1024) {
  std::vector<std::string> lines = ReadHeldIn(chunks, maxLine, std::size_t{16} << 20);
  EXPECT_EQ(ReadHeldIn(chunks, maxLine, 2), lines) << "with the held standard error in a file";
  return lines;
}

constexpr Stream kOut = Stream::kStdout;
constexpr Stream kErr = Stream::kStderr;

TEST(OutputReaderTest, LineRules) {
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {"stdout without newline runs on into stderr",
       {{kOut, "a"}, {kErr, "b\n"}, {kOut, ""}, {kErr, ""}},
       {"ab"}},
      {"CR LF, an empty line, a last line without newline",
       {{kOut, "x\r\n\ny"}, {kOut, ""}, {kErr, ""}},
       {"x", "", "y"}},
      {"a CR at the very end is dropped", {{kOut, "x\r"}, {kOut, ""}}, {"x"}},
      {"only one CR is dropped", {{kOut, "x\r\r\n"}, {kOut, ""}}, {"x\r"}},
      {"a CR inside a line stays", {{kOut, "a\rb\n"}, {kOut, ""}}, {"a\rb"}},
      {"nothing at all", {{kOut, ""}, {kErr, ""}}, {}},
      {"a line split across chunks",
       {{kOut, "hel"}, {kOut, "lo\nwor"}, {kOut, "ld\n"}, {kOut, ""}},
       {"hello", "world"}},
      {"stderr is held until stdout ends, then follows it",
       {{kErr, "e1\n"},
        {kOut, "o1\n"},
        {kErr, "e2\n"},
        {kOut, "o2\n"},
        {kOut, ""},
        {kErr, "e3\n"},
        {kErr, ""}},
       {"o1", "o2", "e1", "e2", "e3"}},
      {"giving up with stdout still open delivers stdout then stderr",
       {{kErr, "late\n"}, {kOut, "part"}},
       {"partlate"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.chunks), c.lines) << c.what;
}

TEST(OutputReaderTest, StdoutLinesGoOutBeforeStdoutEnds) {
  std::vector<std::string> lines;
  ScriptOutputReader reader(Into(lines));
  reader.OnData(kErr, "err\n");
  reader.OnData(kOut, "one\ntw");
  EXPECT_EQ(lines, std::vector<std::string>{"one"});
  reader.OnData(kOut, "");
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "twerr"}));
}

// A chunk's lines go out together, the one it completes first.
TEST(OutputReaderTest, AChunksLinesArriveAsOneBatch) {
  std::vector<std::vector<std::string>> batches;
  LineSplitter splitter([&](std::span<const std::string_view> batch) {
    batches.emplace_back(batch.begin(), batch.end());
  });
  splitter.Feed("he");
  splitter.Feed("llo\nworld\n\nla");
  splitter.Feed("st");
  splitter.Finish();
  EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"hello", "world", ""}, {"last"}}));
}

// A long line arrives in pieces of the limit; what follows it is not lost.
TEST(OutputReaderTest, LongLinesArriveInPiecesAndNothingIsDropped) {
  const std::size_t kMax = 8;
  struct Case {
    const char* what;
    std::vector<Chunk> chunks;
    std::vector<std::string> lines;
  } cases[] = {
      {"exactly the limit is one line, however it is chunked",
       {{kOut, "12345678"}, {kOut, "\n"}, {kOut, ""}},
       {"12345678"}},
      {"limit plus a CR before the newline",
       {{kOut, "12345678\r"}, {kOut, "\nz\n"}, {kOut, ""}},
       {"12345678", "z"}},
      {"one past the limit, in one chunk",
       {{kOut, "123456789\nnext\n"}, {kOut, ""}},
       {"12345678", "9", "next"}},
      {"one past the limit, byte by byte",
       {{kOut, "1"},
        {kOut, "2"},
        {kOut, "3"},
        {kOut, "4"},
        {kOut, "5"},
        {kOut, "6"},
        {kOut, "7"},
        {kOut, "8"},
        {kOut, "9"},
        {kOut, "\n"},
        {kOut, "next"},
        {kOut, ""}},
       {"12345678", "9", "next"}},
      {"two and a half pieces, then stderr",
       {{kOut, "aaaaaaaabbbbbbbbcccc\n"}, {kOut, ""}, {kErr, "e\n"}},
       {"aaaaaaaa", "bbbbbbbb", "cccc", "e"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.chunks, kMax), c.lines) << c.what;
}

TEST(OutputReaderTest, PiecesGoOutWhileTheLineIsStillGrowing) {
  std::vector<std::string> lines;
  LineSplitter splitter(Into(lines), 4);
  splitter.Feed("abcdefghij");
  EXPECT_EQ(lines, (std::vector<std::string>{"abcd", "efgh"}));
  splitter.Finish();
  EXPECT_EQ(lines, (std::vector<std::string>{"abcd", "efgh", "ij"}));
}

TEST(VenvLayoutTest, HostLayouts) {
  VenvLayout posix = MakeVenvLayout("/srv/run/exec-1", false);
  EXPECT_EQ(posix.venvPath, "/srv/run/exec-1/.venv");
  EXPECT_EQ(posix.pipPath, "/srv/run/exec-1/.venv/bin/pip");
  EXPECT_EQ(posix.pythonPath, "/srv/run/exec-1/.venv/bin/python");
  EXPECT_EQ(posix.scriptPath, "/srv/run/exec-1/script.py");
  VenvLayout win = MakeVenvLayout("C:\\runner\\exec-1", true);
  EXPECT_EQ(win.venvPath, "C:\\runner\\exec-1\\.venv");
  EXPECT_EQ(win.pipPath, "C:\\runner\\exec-1\\.venv\\Scripts\\pip.exe");
  EXPECT_EQ(win.pythonPath, "C:\\runner\\exec-1\\.venv\\Scripts\\python.exe");
  EXPECT_EQ(win.scriptPath, "C:\\runner\\exec-1\\script.py");
}

TEST(ExecutionIdTest, RefusesIdsThatCannotNameTheirOwnDirectory) {
  struct Case {
    std::string id;
    bool posix_ok;
    bool windows_ok;
  } cases[] = {
      {"exec-42", true, true},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a/b", false, false},
      {std::string("a\0b", 3), false, false},
      {"a\\b", true, false},
      {"...", false, false},
      {".brindle-venv-templates", false, false},  // the venv templates' own folder
      {".ssh", false, false},                     // a hidden folder of a home
      {"a.b.", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUsableExecutionID(c.id, false), c.posix_ok) << QuoteText(c.id);
    EXPECT_EQ(IsUsableExecutionID(c.id, true), c.windows_ok) << QuoteText(c.id);
  }
  EXPECT_EQ(QuoteText(std::string("a\0\"\\\n", 5)), "\"a\\x00\\\"\\\\\\n\"");
}

}  // namespace
}  // namespace brindle

#include "platform/spill_buffer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "support/run_binary.h"
#include "util/console.h"

namespace brindle::platform {
namespace {

std::string ReadAll(SpillBuffer& buffer, std::size_t step) {
  std::string out;
  std::string chunk(step, '\0');
  for (;;) {
    const std::size_t n = buffer.Read(chunk.data(), chunk.size());
    if (n == 0) return out;
    out.append(chunk, 0, n);
  }
}

// The bytes come back in order whatever the pieces, the bound and the reads;
// past the bound they live in a file no one can find by name (on POSIX hosts;
// on Windows it goes when the buffer does).
TEST(SpillBufferTest, BytesComeBackInOrderAcrossTheMemoryBound) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::size_t memory;
    std::vector<std::string> pieces;
    std::uint64_t truncate_to;  // after the pieces; past the end: none
    std::string want;
    bool spilled;
  };
  const std::string big(100000, 'b');
  const Case cases[] = {
      {"all in memory", 16, {"abc", "", "defg"}, 99, "abcdefg", false},
      {"exactly the bound", 4, {"ab", "cd"}, 99, "abcd", false},
      {"one piece across it", 4, {"abcdefgh"}, 99, "abcdefgh", true},
      {"many pieces past it", 4, {"ab", "cdef", "gh", big}, 99'999'999, "abcdefgh" + big, true},
      {"cut inside the memory", 4, {"abcdefgh"}, 2, "ab", false},
      {"cut inside the file", 4, {"abcdefgh"}, 6, "abcdef", true},
      {"cut, then more", 4, {"abcdefgh"}, 3, "abc", false},
      {"no memory at all", 0, {"abc", "de"}, 99, "abcde", true},
  };
  for (const Case& c : cases) {
    SpillBuffer buffer(c.memory, dir.path());
    for (const std::string& piece : c.pieces) buffer.Append(piece);
    buffer.Truncate(c.truncate_to);
    EXPECT_EQ(buffer.spilled(), c.spilled) << c.name;
#ifndef _WIN32
    // Windows keeps a delete-on-close file's name until its handle is closed.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.name << ": the file has a name";
#endif
    std::string want = c.want;
    if (std::string(c.name) == "cut, then more") {
      buffer.Append("XYZ");
      want += "XYZ";
    }
    EXPECT_EQ(buffer.size(), want.size()) << c.name;
    EXPECT_EQ(ReadAll(buffer, 3), want) << c.name;
    EXPECT_TRUE(buffer.empty()) << c.name;
    buffer.Clear();
    buffer.Append("again");
    EXPECT_EQ(ReadAll(buffer, 64), "again") << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "a scratch file outlived its buffer";
}

// Without a place for the file the bytes stay in memory, in order, and the
// console says so once.
TEST(SpillBufferTest, AFileThatCannotBeMadeKeepsTheBytesInMemory) {
  testing::TempDir dir;
  std::string console;
  std::mutex mu;
  console::SetSinkForTesting([&](int, std::string_view text) {
    std::lock_guard lock(mu);
    console += text;
  });
  SpillBuffer buffer(4, dir.Join("missing"));
  buffer.Append("abcdef");
  buffer.Append("ghij");
  console::SetSinkForTesting(nullptr);
  EXPECT_FALSE(buffer.spilled());
  EXPECT_EQ(ReadAll(buffer, 5), "abcdefghij");
  const std::string masked = testing::MaskTimestamps(console);
  EXPECT_EQ(masked.rfind("TS WARN Output held in memory: its temporary file failed error=", 0), 0u)
      << masked;
  EXPECT_EQ(std::count(masked.begin(), masked.end(), '\n'), 1);
}

}  // namespace
}  // namespace brindle::platform

// The console writer's bytes as they reach the real standard streams. On Windows
// the C runtime opens them in text mode, which would turn "\n" into "\r\n".
#include <fcntl.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include "util/console.h"

namespace brindle::console {
namespace {

// Runs `write` with descriptor `fd` sent to a fresh file opened in the C
// runtime's default mode, and returns the file's bytes.
std::string Capture(int fd, const std::function<void()>& write) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("brindle-console-" + std::to_string(std::random_device{}()) + ".out");
  std::fflush(nullptr);
  const int saved = dup(fd);
  const int file = open(path.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(file, 0) << path;
  dup2(file, fd);
  close(file);
  write();
  dup2(saved, fd);
  close(saved);
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  in.close();
  std::filesystem::remove(path);
  return bytes;
}

TEST(ConsoleStreamTest, BytesReachTheStreamAsWritten) {
  struct Case {
    int fd;
    std::function<void()> write;
    std::string want;
  };
  const Case cases[] = {
      {1, [] { Println("one line"); }, "one line\n"},
      {1, [] { Print("Usage:\n  brindle [command]\n"); }, "Usage:\n  brindle [command]\n"},
      {1, [] { Print("prompt: "); }, "prompt: "},
      {1, [] { Print("kept\r\nas is\n"); }, "kept\r\nas is\n"},
      {2, [] { PrintErr("Error: unknown command\n\n"); }, "Error: unknown command\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Capture(c.fd, c.write), c.want) << "descriptor " << c.fd;
  }
}

}  // namespace
}  // namespace brindle::console

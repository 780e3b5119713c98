/*
 * Reads a file into memory in binary mode, so line endings stay as stored.
 */
#include "util/files.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace brindle {
namespace {

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

Result<std::string> ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + Utf8(path) + ": " + std::strerror(errno));
  std::ostringstream buf;
  // An empty file sets failbit on buf, not on in, so it gives an empty string, not an error.
  buf << in.rdbuf();
  if (in.bad()) return Error("read " + Utf8(path) + ": " + std::strerror(errno));
  return buf.str();
}

}  // namespace brindle

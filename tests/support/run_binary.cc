/*
 * Holds the file, path and text helpers that do not depend on how a child process is started.
 */
#include "support/run_binary.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <re2/re2.h>

namespace brindle::testing {

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Join(const std::string& name) const {
#ifdef _WIN32
  std::string native = name;
  for (char& c : native) {
    if (c == '/') c = '\\';
  }
  return path_ + "\\" + native;
#else
  return path_ + "/" + name;
#endif
}

std::string ReadFile(const std::string& path) {
  // Binary mode keeps line endings as written; a file that cannot be opened reads as empty.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string MaskTimestamps(const std::string& text) {
  std::string s = text;
  static const RE2 kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})");
  RE2::GlobalReplace(&s, kStamp, "TS");
  return s;
}

}  // namespace brindle::testing

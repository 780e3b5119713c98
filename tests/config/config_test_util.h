// Helpers for the configuration tests: an environment variable or the umask changed
// for one scope and restored afterwards, file permission bits, and paths as the
// program quotes them.
#pragma once

#include <sys/stat.h>

#include <string>

#include "support/env.h"

namespace brindle::testing {

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// Permission bits of a path, or -1 when it cannot be read.
inline int ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A path as the program quotes it (%q): in double quotes, with backslashes
// (Windows separators) and quotes escaped.
inline std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace brindle::testing

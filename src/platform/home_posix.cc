/*
 * Finds the user's home directory by passing PosixHomeDir a getenv lookup and, for when HOME
 * yields nothing, a password database lookup.
 */
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/home.h"

namespace brindle::platform {
namespace {

std::optional<std::string> PasswdHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no fixed limit; 16384 bytes serve then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  // Copied out because pw_dir points into buf.
  return std::string(found->pw_dir);
}

}  // namespace

Result<std::string> UserHomeDir() {
  return PosixHomeDir(
      [](const std::string& name) -> std::optional<std::string> {
        const char* v = std::getenv(name.c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      PasswdHome);
}

}  // namespace brindle::platform

// The user's home directory, where the settings directory lives.
//
// The rules are pure functions over an environment getter (and, on POSIX, the
// password database entry), so tests on any host exercise both hosts' logic.
// Threads: safe from any thread as long as nobody changes the environment meanwhile.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "util/error.h"

namespace brindle::platform {

// Returns the variable's value, or nullopt when it is not set.
using EnvGetter = std::function<std::optional<std::string>(const std::string& name)>;

// Windows: USERPROFILE, when set and not empty.
inline Result<std::string> WindowsHomeDir(const EnvGetter& env) {
  std::optional<std::string> v = env("USERPROFILE");
  if (!v || v->empty()) return Error("%userprofile% is not defined");
  return *v;
}

// POSIX: HOME when set and not empty, else the home directory of the user's
// password entry (passwd_home returns nullopt when there is none).
inline Result<std::string> PosixHomeDir(
    const EnvGetter& env, const std::function<std::optional<std::string>()>& passwd_home) {
  std::optional<std::string> v = env("HOME");
  if (v && !v->empty()) return *v;
  std::optional<std::string> pw = passwd_home ? passwd_home() : std::nullopt;
  if (pw && !pw->empty()) return *pw;
  return Error("$HOME is not defined");
}

// The home directory of this host's user, by the host's rule.
Result<std::string> UserHomeDir();

}  // namespace brindle::platform

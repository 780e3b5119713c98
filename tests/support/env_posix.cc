/*
 * Reads and changes the environment through the C library.
 */
#include <cstdlib>

#include "support/env.h"

namespace brindle::testing {

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied at once, since a later setenv or unsetenv may invalidate getenv's pointer.
  return std::string(v);
}

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace brindle::testing

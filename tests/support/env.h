// The test process's own environment, read and changed the same way on every
// host, and a variable changed for one scope. On Windows names ignore case, and
// a variable set to the empty text stays set for the system's readers
// (GetEnvironmentVariable) while the C library's getenv no longer sees it.
//
// Threads: the environment is the whole process's; change it only while no
// other thread of the test reads it.
#pragma once

#include <optional>
#include <string>

namespace brindle::testing {

std::optional<std::string> GetEnv(const std::string& name);
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// Sets (or, with no value, removes) a variable and puts the old state back at
// the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(std::string name, const char* value)  // nullptr removes
      : ScopedEnv(std::move(name),
                  value ? std::optional<std::string>(value) : std::optional<std::string>()) {}
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace brindle::testing

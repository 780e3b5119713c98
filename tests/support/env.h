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
#include <utility>
#include <vector>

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

// Any number of variables changed for one scope, put back in reverse order: on
// Windows, where two spellings may name one variable, the state saved first is
// the one left.
class ScopedEnvChanges {
 public:
  ScopedEnvChanges() = default;
  ~ScopedEnvChanges();
  ScopedEnvChanges(const ScopedEnvChanges&) = delete;
  ScopedEnvChanges& operator=(const ScopedEnvChanges&) = delete;

  // Sets (or, with no value, removes) a variable until the end of the scope.
  void Set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace brindle::testing

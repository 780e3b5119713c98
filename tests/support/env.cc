/*
 * Each change records a variable's present state through GetEnv before writing, and the destructor
 * writes that state back, so a variable that was unset is removed again.
 */
#include "support/env.h"

namespace brindle::testing {
namespace {

void Put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    SetEnv(name, *value);
  } else {
    UnsetEnv(name);
  }
}

}  // namespace

// old_ is read through name_, so name_ must stay declared first.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(GetEnv(name_)) {
  Put(name_, value);
}

ScopedEnv::~ScopedEnv() { Put(name_, old_); }

ScopedEnvChanges::~ScopedEnvChanges() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Put(it->first, it->second);
}

void ScopedEnvChanges::Set(const std::string& name, const std::optional<std::string>& value) {
  saved_.emplace_back(name, GetEnv(name));
  Put(name, value);
}

}  // namespace brindle::testing

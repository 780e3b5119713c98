#include "support/env.h"

namespace brindle::testing {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(GetEnv(name_)) {
  if (value) {
    SetEnv(name_, *value);
  } else {
    UnsetEnv(name_);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    SetEnv(name_, *old_);
  } else {
    UnsetEnv(name_);
  }
}

}  // namespace brindle::testing

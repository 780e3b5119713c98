// ScopeGuard: runs a function when the scope ends, on every way out. Guards made
// one after another run in reverse order, which is how clean-up that must happen
// on every way out is arranged at the point where the thing is acquired.
#pragma once

#include <utility>

namespace brindle {

template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ~ScopeGuard() { f_(); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  F f_;
};

}  // namespace brindle

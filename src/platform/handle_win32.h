// A move-only owner of a Windows handle: closed on destruction unless released.
// Both of the API's "no handle" values (INVALID_HANDLE_VALUE and null) are held
// as null. For the Windows sources only.
//
// Threads: a Handle belongs to one thread at a time, like the handle it holds.
#pragma once

#include <windows.h>

#include <utility>

namespace brindle::platform {

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { Reset(); }
  Handle(Handle&& o) noexcept : h_(o.Release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      Reset();
      h_ = o.Release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  // Gives the handle up without closing it.
  HANDLE Release() { return std::exchange(h_, nullptr); }
  void Reset() {
    if (h_ != nullptr) CloseHandle(std::exchange(h_, nullptr));
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace brindle::platform

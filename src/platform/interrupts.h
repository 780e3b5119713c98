// Interrupts (SIGINT and SIGTERM) taken over from their default action, which
// ends the process: while a watch lives, each one becomes a call on the watch's
// own thread, counted from 1, so the runner can stop in its own time and still
// react to a second interrupt. Windows: not available (Start fails), the default
// action stays.
//
// Threads: at most one watch exists at a time (a signal handler can only reach
// state of the whole process). The handler runs on the watch's thread, never in
// the signal handler; the destructor restores the default action, then ends and
// joins that thread, so the handler has returned when it does.
#pragma once

#include <functional>
#include <memory>

#include "util/error.h"

namespace brindle::platform {

class InterruptWatch {
 public:
  using Handler = std::function<void(int count)>;
  static Result<std::unique_ptr<InterruptWatch>> Start(Handler handler);
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  struct Impl;

 private:
  explicit InterruptWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindle::platform

/*
 * Start drops the handler and returns an error, so no watch is created and signal handling stays
 * untouched.
 */
#include "platform/interrupts.h"

namespace brindle::platform {

struct InterruptWatch::Impl {};

InterruptWatch::InterruptWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
InterruptWatch::~InterruptWatch() = default;

Result<std::unique_ptr<InterruptWatch>> InterruptWatch::Start(Handler) {
  return Error("a graceful stop is not available on Windows");
}

}  // namespace brindle::platform

/*
 * Turns the std::system_error of a failed thread start into an Error carrying its text.
 */
#include "util/thread.h"

#include <system_error>

namespace brindle {

Result<std::thread> StartThread(std::function<void()> fn) {
  try {
    return std::thread(std::move(fn));
  } catch (const std::system_error& e) {
    return Error(e.what());
  }
}

}  // namespace brindle

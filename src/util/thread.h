// Starting a thread without exceptions: when the system cannot give one, the
// caller gets an error to handle instead of an exception that would end the
// process from a job's thread.
#pragma once

#include <functional>
#include <thread>

#include "util/error.h"

namespace brindle {

Result<std::thread> StartThread(std::function<void()> fn);

}  // namespace brindle

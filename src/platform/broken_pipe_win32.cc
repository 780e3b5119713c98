#include "platform/broken_pipe.h"

namespace brindle::platform {

// A write to a closed pipe fails with ERROR_NO_DATA; nothing is raised.
void IgnoreBrokenPipe() {}

}  // namespace brindle::platform

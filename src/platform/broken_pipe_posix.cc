/*
 * Sets SIGPIPE to SIG_IGN through sigaction; the previous action is not kept.
 */
#include "platform/broken_pipe.h"

#include <signal.h>

namespace brindle::platform {

void IgnoreBrokenPipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace brindle::platform

// Starts Docker Desktop through PowerShell, which returns as soon as the desktop
// application has been launched; the engine needs longer to come up. PowerShell
// starts through the platform layer like every other child: found on PATH the
// Windows way, with the three standard handles only.
#include <string>

#include "docker/readiness.h"
#include "platform/process.h"
#include "util/console.h"

namespace brindle::docker {

Error startDocker() {
  console::LogLine("Attempting to start Docker Desktop on Windows...");
  return platform::RunDiscarded(
      {.argv = {"powershell", "-Command", "Start-Process 'Docker Desktop'"}});
}

}  // namespace brindle::docker

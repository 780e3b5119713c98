/*
 * Refuses the sandbox on Windows with an error that tells the user which settings to change;
 * nothing is probed.
 */
#include "platform/sandbox.h"

namespace brindle::platform {

Result<SandboxLayout> PrepareSandbox(const SandboxPlaces&, const std::string&) {
  return Error(
      "venv_sandbox is not available on Windows: the sandbox needs Linux user namespaces and "
      "bubblewrap; set venv_sandbox to false (and remove venv_network) to run venv jobs here");
}

}  // namespace brindle::platform

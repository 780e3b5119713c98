#include "cmd/commands.h"

namespace brindle::cmd {

// Placeholder until the command lands.
void RunUnregister() {}

}  // namespace brindle::cmd

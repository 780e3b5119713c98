#include "cmd/commands.h"

namespace brindle::cmd {

// Placeholder until the command lands.
void RunStartRunner() {}

}  // namespace brindle::cmd

#include "cmd/commands.h"

namespace brindle::cmd {

// Placeholder until the command lands.
void RunResetToken(const std::string&) {}

}  // namespace brindle::cmd

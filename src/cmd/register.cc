#include "cmd/commands.h"

namespace brindle::cmd {

// Placeholder until the command lands.
void RunRegister(const std::string&) {}

}  // namespace brindle::cmd

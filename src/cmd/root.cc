#include "cmd/commands.h"

namespace brindle::cmd {

std::string cfgFile;
std::string serverURL;
std::chrono::seconds fetchFrequency{5};

// Placeholder until the command tree lands.
int Run(const std::vector<std::string>&) { return 0; }
void Execute(int argc, char** argv) {}

}  // namespace brindle::cmd

// Placeholder until the docker handler lands.
#include "docker/docker.h"

namespace brindle::docker {
// Lets callers build without an engine: asking for a client yields the error "not implemented",
// while the daemon check and script execution return at once, having done and reported nothing.
class EngineClient {};
Result<std::shared_ptr<EngineClient>> NewClientFromEnv() { return Error("not implemented"); }
void EnsureDockerIsRunning() {}
}  // namespace brindle::docker

namespace brindle {
void ExecuteScript(const std::string&, const std::string&,
                   const std::optional<std::vector<std::string>>&,
                   const std::optional<std::map<std::string, std::string>>&, const std::string&,
                   std::shared_ptr<docker::EngineClient>) {}
}  // namespace brindle

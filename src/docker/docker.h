// Entry points of the docker job handler used by the runner loop.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/error.h"

namespace brindle::docker {

class EngineClient;  // the Docker Engine API client, safe for concurrent use

// Makes the one engine client from DOCKER_HOST, DOCKER_API_VERSION and DOCKER_CERT_PATH.
Result<std::shared_ptr<EngineClient>> NewClientFromEnv();

// Returns once the engine answers a ping; otherwise ends the process with status 1.
void EnsureDockerIsRunning();

}  // namespace brindle::docker

namespace brindle {

// Runs one job in a container (on the calling thread, inside the execution frame).
void ExecuteScript(const std::string& executionID, const std::string& imagename,
                   const std::optional<std::vector<std::string>>& dependency,
                   const std::optional<std::map<std::string, std::string>>& env_vars,
                   const std::string& script, std::shared_ptr<docker::EngineClient> dockerClient);

}  // namespace brindle

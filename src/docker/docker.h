// Entry points of the docker job handler that start-runner uses before its loop.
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

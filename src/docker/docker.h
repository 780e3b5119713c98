// The docker handler's start-up: the one engine client, made from the environment.
#pragma once

#include <memory>

#include "util/error.h"

namespace brindle::docker {

class EngineClient;   // the Docker Engine API client, safe for concurrent use
struct EngineLimits;  // its time and size limits

// Makes the engine client from DOCKER_HOST, DOCKER_API_VERSION and DOCKER_CERT_PATH.
Result<std::shared_ptr<EngineClient>> NewClientFromEnv();
Result<std::shared_ptr<EngineClient>> NewClientFromEnv(const EngineLimits& limits);

}  // namespace brindle::docker

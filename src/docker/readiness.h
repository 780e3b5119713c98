// The engine readiness check behind EnsureDockerIsRunning: a ping of the one
// engine client under a time limit, and the host's way of starting the engine.
//
// Threads: meant for the start-up flow before any execution exists.
#pragma once

#include <chrono>
#include <string>

#include "docker/engine_client.h"
#include "util/clock.h"
#include "util/error.h"

namespace brindle::docker {

struct ReadinessLimits {
  std::chrono::milliseconds ping{2000};  // the whole ping, fallback included (real time)
  Clock::Duration start_wait = std::chrono::seconds(5);  // after starting the engine
};

// True when the engine answered a ping within the limit; otherwise the reason
// has been written as a timestamped line.
// `apiVersion`, when given, gets the engine's API version as its ping named it.
bool isDockerRunning(const EngineClient& client, std::chrono::milliseconds pingLimit,
                     std::string* apiVersion = nullptr);

// Returns once the engine answers a ping. Otherwise the error holds the line
// with which the caller ends the process (status 1): the engine could not be
// started, or did not answer after the start. The wait after a start is
// measured on `clock`. `apiVersion` as for isDockerRunning.
Error EnsureDockerIsRunning(const EngineClient& client, const Clock& clock,
                            const ReadinessLimits& limits = {}, std::string* apiVersion = nullptr);

// Windows: launches Docker Desktop through PowerShell and waits for PowerShell.
// Other hosts cannot start the engine for the operator and say so.
Error startDocker();

}  // namespace brindle::docker

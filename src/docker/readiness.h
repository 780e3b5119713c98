// The engine readiness check behind EnsureDockerIsRunning: one ping with a
// 2-second limit, and the host's way of starting the engine.
//
// Threads: meant for the start-up flow before any execution exists; each call
// makes and drops its own client, so concurrent calls would not interfere.
#pragma once

#include <chrono>

#include "util/error.h"

namespace brindle::docker {

inline constexpr auto kPingLimit = std::chrono::seconds(2);

// True when the engine answered a ping within the limit; otherwise the reason
// has been written as a timestamped line.
bool isDockerRunning();

// Windows: launches Docker Desktop through PowerShell and waits for PowerShell.
// Other hosts cannot start the engine for the operator and say so.
Error startDocker();

}  // namespace brindle::docker

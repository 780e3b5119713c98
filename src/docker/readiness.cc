/*
 * Builds an engine client from the environment and makes sure that an engine answers before work
 * starts. The check pings once, and if that fails it starts the engine, waits and pings once more.
 * Each step is logged, and a failure comes back as an error for the caller to act on.
 */
#include "docker/readiness.h"

#include "docker/docker.h"
#include "util/console.h"

namespace brindle::docker {

Result<std::shared_ptr<EngineClient>> NewClientFromEnv() { return NewClientFromEnv({}); }

Result<std::shared_ptr<EngineClient>> NewClientFromEnv(const EngineLimits& limits) {
  Result<ClientSettings> settings = SettingsFromEnv(kWindowsHost);
  if (!settings.ok()) return settings.error();
  return EngineClient::Make(std::move(settings).value(), limits);
}

bool isDockerRunning(const EngineClient& client, std::chrono::milliseconds pingLimit,
                     std::string* apiVersion) {
  if (Error err = client.Ping(pingLimit, apiVersion)) {
    console::LogLine("Docker is not running: " + err.message());
    return false;
  }
  return true;
}

Error EnsureDockerIsRunning(const EngineClient& client, const Clock& clock,
                            const ReadinessLimits& limits, std::string* apiVersion) {
  if (isDockerRunning(client, limits.ping, apiVersion)) {
    console::LogLine("Docker is already running.");
    return Error();
  }
  console::LogLine("Docker is not running. Attempting to start it...");
  if (Error err = startDocker()) {
    return Error("Failed to start Docker: " + err.message() + ". Please start it manually.");
  }
  const CancellationSignal never;  // nothing cuts the wait short
  // The whole start_wait passes even if the engine is up sooner, as there is no ping in between.
  // With the default limits the two pings and this wait take at most about 2 + 5 + 2 seconds,
  // besides the start itself.
  clock.WaitFor(never, limits.start_wait);
  if (isDockerRunning(client, limits.ping, apiVersion)) {
    console::LogLine("Docker started successfully.");
    return Error();
  }
  return Error("Failed to verify that Docker is running. Please check manually.");
}

}  // namespace brindle::docker

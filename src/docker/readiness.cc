#include "docker/readiness.h"

#include <thread>

#include "docker/docker.h"
#include "docker/engine_client.h"
#include "util/console.h"

namespace brindle::docker {

Result<std::shared_ptr<EngineClient>> NewClientFromEnv() {
  Result<ClientSettings> settings = SettingsFromEnv(kWindowsHost);
  if (!settings.ok()) return settings.error();
  return EngineClient::Make(std::move(settings).value());
}

bool isDockerRunning() {
  Result<std::shared_ptr<EngineClient>> client = NewClientFromEnv();
  if (!client.ok()) {
    console::LogLine("Error creating Docker client: " + client.error().message());
    return false;
  }
  if (Error err = client.value()->Ping(Clock::now() + kPingLimit)) {
    console::LogLine("Docker is not running: " + err.message());
    return false;
  }
  return true;
}

void EnsureDockerIsRunning() {
  if (isDockerRunning()) {
    console::LogLine("Docker is already running.");
    return;
  }
  console::LogLine("Docker is not running. Attempting to start it...");
  if (Error err = startDocker()) {
    console::Fatal("Failed to start Docker: " + err.message() + ". Please start it manually.");
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  if (isDockerRunning()) {
    console::LogLine("Docker started successfully.");
    return;
  }
  console::Fatal("Failed to verify that Docker is running. Please check manually.");
}

}  // namespace brindle::docker

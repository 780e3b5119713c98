/*
 * Maps a handler name to that handler's start-up and brings the differing results into one
 * HandlerStart. The name table answers the listing and the check, while StartJobHandler compares
 * names itself, so a new handler needs both an entry in the table and a branch there.
 */
#include "runner/handlers.h"

#include <algorithm>
#include <array>

#include "docker/handler.h"
#include "util/console.h"
#include "venv/handler.h"

namespace brindle {
namespace {

constexpr std::array<std::string_view, 2> kNames = {docker::kHandlerName, kVenvHandlerName};

}  // namespace

std::span<const std::string_view> JobHandlerNames() { return kNames; }

bool IsJobHandlerName(std::string_view name) {
  return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

HandlerStart StartJobHandler(std::string_view name, Runtime& runtime,
                             const settings::RunnerSettings& settings) {
  if (name == docker::kHandlerName) {
    docker::DockerOptions options;
    // Filled by position, so the order here has to match what limits expects.
    options.limits = {settings.docker_memory, settings.docker_nano_cpus,
                      settings.docker_pids_limit, settings.docker_network};
    options.memory_text = settings.docker_memory_text;
    options.live_output = settings.docker_live_output;
    docker::DockerStart started = docker::StartDockerHandler(runtime.limits(), runtime.sizes(),
                                                             runtime.clock(), options);
    return {std::move(started.handler), std::move(started.fatal)};
  }
  if (name == kVenvHandlerName) {
    VenvOptions options;
    // Out of the runner's process group, an interrupt typed at its terminal
    // leaves the scripts running on for the graceful stop.
    options.own_process_group = settings.shutdown_timeout.count() > 0;
    options.use_template = settings.venv_template;
    options.job_timeout = settings.job_timeout;
    options.sandbox = settings.venv_sandbox;
    options.network = settings.venv_network;
    VenvStart started = StartVenvHandler(runtime.settings(), std::move(options));
    return {std::move(started.handler), std::move(started.fatal)};
  }
  console::Err("Invalid job handler specified", {{"jobHandler", name}});
  // Both members stay empty: the null handler stops the caller, and there is no fatal line to
  // print.
  return {};
}

}  // namespace brindle

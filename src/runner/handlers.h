// The job handlers by name: the one place that knows them. start-runner makes
// the configured one here, set-jobhandler checks a name here, and the shell
// completion offers these names.
//
// Threads: the start runs on the command's main flow before the loop; the names
// are constant.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "job/handler.h"
#include "runner/runtime.h"

namespace brindle {

// Every handler's name, in the order help texts list them.
std::span<const std::string_view> JobHandlerNames();
bool IsJobHandlerName(std::string_view name);

// What a handler's start-up came to.
struct HandlerStart {
  std::unique_ptr<job::JobHandler> handler;  // null: start-runner stops
  // Set when the program must end with status 1 after this timestamped line.
  std::optional<std::string> fatal;
};

// The named handler's start-up, with its records: readiness for docker, the
// interpreter for python_venv, ERROR "Invalid job handler specified" for a name
// no handler has.
HandlerStart StartJobHandler(std::string_view name, Runtime& runtime,
                             const settings::RunnerSettings& settings);

}  // namespace brindle

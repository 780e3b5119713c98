#include "venv/handler.h"

#include <filesystem>
#include <system_error>

#include "config/settings.h"
#include "platform/home.h"
#include "util/console.h"
#include "venv/python_search.h"

namespace brindle {
namespace fs = std::filesystem;

VenvHandler::VenvHandler(ConfigStore& settings, VenvOptions options,
                         platform::SandboxLayout sandbox)
    : settings_(settings),
      options_(std::move(options)),
      sandbox_(std::move(sandbox)),
      removed_dirs_((fs::path(options_.base_dir) / kRemovedDirName).string()) {}

void VenvHandler::Run(const Job& job, job::ExecutionContext& context) {
  // Both are read for every job: the interpreter as the settings hold it, and
  // the settings overrides the runner has looked up so far.
  const VenvJobSetup setup{settings_.getString(settings::kPythonExecutable),
                           settings_.EnvOverrideNames(),
                           processes_,
                           options_,
                           options_.sandbox ? &sandbox_ : nullptr,
                           &removed_dirs_};
  ExecuteScriptInVenv(context, job.Dependency, job.Env_vars, job.Script, setup);
}

VenvStart StartVenvHandler(ConfigStore& settings, VenvOptions options) {
  console::Info("Using Python virtual environment as job handler");
  const std::string python = FindPythonExecutable();
  if (python.empty()) {
    console::Err("Could not find Python executable. Please install python.");
    return {};
  }
  settings.set(settings::kPythonExecutable, python);
  if (Error err = settings.writeSettings()) {
    console::Err("Error saving config", {{"error", err}});
    return {};
  }
  console::Info("Using Python executable as", {{"PythonExecutable", python}});
  platform::SandboxLayout sandbox;
  if (options.sandbox) {
    // Fail closed: a runner asked for the sandbox never runs a job without it.
    Result<std::string> home = platform::UserHomeDir();
    std::error_code ec;
    const platform::SandboxPlaces places{.home = home.ok() ? home.value() : std::string(),
                                         .working_dir = fs::current_path(ec).string(),
                                         .base_dir = options.base_dir,
                                         .settings_file = settings.settingsFileInUse()};
    Result<platform::SandboxLayout> prepared = platform::PrepareSandbox(places, python);
    if (!prepared.ok()) return {nullptr, prepared.error().message()};
    sandbox = std::move(prepared).value();
  }
  // Programs a job leaves behind are handed to the runner, not to init, so the
  // job's end can find and end them (platform/job_processes.h). Where the host
  // refuses, jobs still run; only such leftovers escape.
  (void)platform::BecomeChildSubreaper();
  return {std::make_unique<VenvHandler>(settings, std::move(options), std::move(sandbox)),
          std::nullopt};
}

}  // namespace brindle

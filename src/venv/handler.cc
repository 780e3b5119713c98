#include "venv/handler.h"

#include "config/settings.h"
#include "util/console.h"
#include "venv/python_search.h"

namespace brindle {

VenvHandler::VenvHandler(ConfigStore& settings, VenvOptions options)
    : settings_(settings), options_(std::move(options)) {}

void VenvHandler::Run(const Job& job, job::ExecutionContext& context) {
  // Both are read for every job: the interpreter as the settings hold it, and
  // the settings overrides the runner has looked up so far.
  const VenvJobSetup setup{settings_.getString(settings::kPythonExecutable),
                           settings_.EnvOverrideNames(), processes_, options_};
  ExecuteScriptInVenv(context, job.Dependency, job.Env_vars, job.Script, setup);
}

std::unique_ptr<VenvHandler> StartVenvHandler(ConfigStore& settings, VenvOptions options) {
  console::Info("Using Python virtual environment as job handler");
  const std::string python = FindPythonExecutable();
  if (python.empty()) {
    console::Err("Could not find Python executable. Please install python.");
    return nullptr;
  }
  settings.set(settings::kPythonExecutable, python);
  if (Error err = settings.writeSettings()) {
    console::Err("Error saving config", {{"error", err}});
    return nullptr;
  }
  console::Info("Using Python executable as", {{"PythonExecutable", python}});
  // Programs a job leaves behind are handed to the runner, not to init, so the
  // job's end can find and end them (platform/job_processes.h). Where the host
  // refuses, jobs still run; only such leftovers escape.
  (void)platform::BecomeChildSubreaper();
  return std::make_unique<VenvHandler>(settings, std::move(options));
}

}  // namespace brindle

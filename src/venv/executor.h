// The python_venv job handler's executor: a project directory named after the
// execution ID, a fresh virtual environment, the job's dependencies installed
// with its pip, the script run with the environment's interpreter and its output
// logged line by line.
//
// The project directory is the job's own (never a symbolic link), and every
// process the job starts, those its script leaves behind included, is ended
// before the directory is removed (after the end-marked entry, off the job's
// path where the handler has a remover).
//
// Threads: each call runs on its own execution task and shares nothing with other
// calls but the execution's log and the register of live jobs. The job's
// environment variables go to its own child processes only; the runner's
// environment is never changed, and the variables that override the runner's
// settings are left out of the children's.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "job/handler.h"
#include "platform/host.h"
#include "platform/job_processes.h"
#include "platform/process.h"
#include "platform/sandbox.h"
#include "venv/layout.h"
#include "venv/output_reader.h"

namespace brindle {

struct VenvOptions {
  // Project directories are made here. The grace periods are the execution's
  // limits (output_grace, job_process_grace, cancel_grace).
  std::string base_dir = ".";
  // The script leads a process group of its own, so an interrupt typed at the
  // runner's terminal does not reach it (see platform::ProcessOptions).
  bool own_process_group = false;
  // Environments are copies of a template (venv/template.h) rather than made
  // by `python -m venv`.
  bool use_template = false;
  // The job's time limit (0: none). Its processes' keepers end what is left of
  // the job once the limit, the cancel grace and a margin have passed, should the
  // runner not have ended it by then (a job that stops the runner).
  std::chrono::seconds job_timeout{0};
  // Every process of the job runs in the handler's sandbox (platform/sandbox.h).
  bool sandbox = false;
  // false: the script runs without network (in the sandbox only).
  bool network = true;
};

class DirectoryRemover;

// What one job takes from its handler.
struct VenvJobSetup {
  std::string python;  // the interpreter environments are made with
  // Variables of the runner's that no job process gets (its settings overrides).
  std::vector<std::string> drop_env;
  platform::JobProcessRegistry& processes;
  VenvOptions options;
  const platform::SandboxLayout* sandbox = nullptr;  // set when options.sandbox is
  // Takes the project directory at the end; null: it is removed in place.
  DirectoryRemover* remover = nullptr;
};

// Runs one job in a fresh virtual environment (on the calling thread, inside the
// execution frame). Every outcome goes into the execution's log. A cancel ends
// every process of the job (SIGTERM, then SIGKILL after cancel_grace on the
// clock), starts no further step, removes the project directory and leaves the
// log to the cancel entry.
void ExecuteScriptInVenv(job::ExecutionContext& context,
                         const std::optional<std::vector<std::string>>& dependency,
                         const std::optional<std::map<std::string, std::string>>& env_vars,
                         const std::string& script, const VenvJobSetup& setup);

}  // namespace brindle

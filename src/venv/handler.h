// The python_venv job handler: its start-up (the interpreter found on PATH and
// stored as the PythonExecutable setting) and the venv executor for each job
// (venv/executor.h). It owns the register of the jobs whose processes are alive,
// which tells one job's leftover processes from another's, and the remover of
// ended jobs' directories.
//
// Threads: Run is called for many executions at once; it reads the settings
// store (no longer written once the runner runs) and the register (safe from
// any thread).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/store.h"
#include "job/handler.h"
#include "platform/job_processes.h"
#include "platform/sandbox.h"
#include "venv/executor.h"
#include "venv/remover.h"

namespace brindle {

inline constexpr std::string_view kVenvHandlerName = "python_venv";

class VenvHandler final : public job::JobHandler {
 public:
  // `settings` must outlive the handler. `sandbox` is used when options.sandbox is.
  VenvHandler(ConfigStore& settings, VenvOptions options, platform::SandboxLayout sandbox = {});
  std::string_view name() const override { return kVenvHandlerName; }
  void Run(const Job& job, job::ExecutionContext& context) override;

 private:
  ConfigStore& settings_;
  const VenvOptions options_;
  const platform::SandboxLayout sandbox_;
  platform::JobProcessRegistry processes_;
  DirectoryRemover removed_dirs_;  // last: jobs' directories are gone once it is
};

struct VenvStart {
  std::unique_ptr<VenvHandler> handler;  // null: start-runner stops
  // Set when start-runner must end with status 1 after this line: the sandbox
  // was asked for and cannot be had (what is missing, how to enable it).
  std::optional<std::string> fatal;
};

// The handler's start-up records ("Using Python virtual environment as job
// handler", the interpreter found or "Could not find Python executable...",
// "Error saving config"), the sandbox's check when it is on, and the handler.
VenvStart StartVenvHandler(ConfigStore& settings, VenvOptions options);

}  // namespace brindle

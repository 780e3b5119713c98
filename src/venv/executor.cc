#include "venv/executor.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "platform/job_dir.h"
#include "platform/job_processes.h"
#include "util/cancel_watch.h"
#include "util/console.h"
#include "util/quote.h"
#include "util/scope_guard.h"
#include "util/strings.h"
#include "util/thread.h"
#include "venv/remover.h"
#include "venv/template.h"

namespace brindle {
namespace fs = std::filesystem;

namespace {

// How long past the job's limit and its cancel grace the keepers wait for the
// runner before they end the job themselves.
constexpr std::chrono::seconds kKeeperMargin{5};

}  // namespace

void ExecuteScriptInVenv(job::ExecutionContext& context,
                         const std::optional<std::vector<std::string>>& dependency,
                         const std::optional<std::map<std::string, std::string>>& env_vars,
                         const std::string& script, const VenvJobSetup& setup) {
  const VenvOptions& options = setup.options;
  const std::string& executionID = context.execution_id;
  const TimeLimits& limits = context.limits;
  auto entry = [&](std::string_view message) { context.log.Add(message); };
  auto last = [&](job::Outcome outcome, std::string_view message) {
    context.log.Close(outcome, message);
  };
  auto failed = [&](std::string_view message) { last(job::Outcome::kFailed, message); };
  auto cancelled = [&] { return context.cancel.Cancelled(); };

  if (!IsUsableExecutionID(executionID, kWindowsHost)) {
    last(job::Outcome::kRefused, "Invalid execution ID: " + QuoteText(executionID));
    return;
  }

  std::error_code ec;
  fs::path absolute = fs::absolute(fs::path(options.base_dir) / executionID, ec);
  if (ec) {
    failed("Failed to get absolute path: " + ec.message());
    return;
  }
  const fs::path projectPath = absolute.lexically_normal();
  const std::string projectDir = projectPath.string();

  entry("Creating project directory: " + executionID);
  Result<platform::JobDirectory> opened =
      platform::JobDirectory::Open(options.base_dir, executionID);
  if (!opened.ok()) {
    failed("Failed to create project directory: " + opened.error().message());
    return;
  }
  platform::JobDirectory project = std::move(opened).value();
  // Links inside are removed as links: their targets are never entered.
  auto removeProject = [&] {
    if (setup.remover != nullptr) {
      setup.remover->Remove(projectDir);
    } else {
      std::error_code ignored;
      fs::remove_all(projectPath, ignored);
    }
  };
  // Last out, once the job's processes have ended.
  ScopeGuard remove_cancelled([&] {
    if (cancelled()) removeProject();
  });

  // Every process of the job, the ones its script leaves behind included, ends
  // with it: on the normal path before the completion entry, on the others here.
  platform::JobConfinement confinement{.sandbox = setup.sandbox, .writable = projectDir};
  if (options.job_timeout.count() > 0) {
    // Real time, as the keepers keep it: a margin past the moment the runner
    // itself ends the job, so they never come first while it can act.
    confinement.deadline = std::chrono::steady_clock::now() + options.job_timeout +
                           limits.cancel_grace + kKeeperMargin;
  }
  platform::JobProcesses processes(setup.processes, context.clock, std::move(confinement));
  ScopeGuard end_processes([&] { processes.TerminateAll(limits.job_process_grace); });
  // From here a cancel ends the job's processes, whichever step runs, and so the
  // step.
  CancelWatch cancelWatch(context.cancel.signal(),
                          [&] { processes.TerminateAll(limits.cancel_grace); });

  const std::string& pythonExecutable = setup.python;
  const VenvLayout layout = MakeVenvLayout(projectDir, kWindowsHost);
  // The job's variables reach its own processes only, never the runner's
  // environment; a name or value the host would mangle is passed over. The
  // runner's own settings overrides (its token among them) never reach them.
  const std::map<std::string, std::string> jobEnv = platform::SettableEnvVars(env_vars);
  const std::vector<std::string>& dropEnv = setup.drop_env;

  if (cancelled()) return;
  entry("Creating Python Virtual environment: .venv");
  const bool cloned =
      options.use_template &&
      CreateVenvFromTemplate(pythonExecutable, layout.venvPath, options.base_dir, dropEnv);
  // Every child is one of the job's processes.
  const platform::ProcessStarter start = [&](const platform::ProcessOptions& o) {
    return processes.Start(o);
  };
  if (!cloned) {
    const platform::CapturedRun made = platform::RunCombined(
        {.argv = {pythonExecutable, "-m", "venv", layout.venvPath}, .drop_env = dropEnv}, start);
    if (made.error) {
      // The log's entry stays one line; the interpreter's own words (a missing
      // python3-venv names the package to install) go to the operator.
      console::Warn("Failed to create virtual environment", {{"executionID", executionID},
                                                             {"error", made.error},
                                                             {"output", TrimSpace(made.output)}});
      failed("Failed to create virtual environment: " + made.error.message());
      return;
    }
  }

  for (const std::string& dep : dependency.value_or(std::vector<std::string>{})) {
    if (cancelled()) return;
    entry("Installing dependency: " + dep);
    const platform::CapturedRun pip =
        platform::RunCombined({.argv = {layout.pipPath, "install", dep},
                               .working_dir = projectDir,
                               .extra_env = jobEnv,
                               .drop_env = dropEnv},
                              start);
    if (pip.error) {
      failed("Failed to install dependency " + dep + ": " + pip.error.message() + "\n" +
             pip.output);
      return;
    }
    context.log.Output(pip.output + "\n");
  }

  if (!jobEnv.empty()) {
    std::string names;
    for (const auto& [name, value] : jobEnv) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    entry("Setting environment variables: " + names);
  }

  if (Error err = project.WriteFile("script.py", script, 0644, layout.scriptPath)) {
    failed("Failed to write script file: " + err.message());
    return;
  }

  std::error_code stat_ec;
  (void)fs::status(layout.pythonPath, stat_ec);
  if (stat_ec == std::errc::no_such_file_or_directory) {
    failed("Python executable not found: " + layout.pythonPath);
    return;
  }

  if (cancelled()) return;
  // The dependencies are in: from here the job may do without the network.
  if (!options.network) processes.CloseNetwork();
  platform::ProcessOptions run{.argv = {layout.pythonPath, layout.scriptPath},
                               .working_dir = projectDir,
                               .extra_env = jobEnv,
                               .drop_env = dropEnv,
                               .output = platform::OutputMode::kSeparate,
                               .new_process_group = options.own_process_group};
  run.before_spawn = [&] { entry("Executing Script..."); };
  platform::StartStage stage;
  auto started = processes.Start(run, &stage);
  if (!started.ok()) {
    switch (stage) {
      case platform::StartStage::kStdoutPipe:
        failed("Failed to create stdout pipe: " + started.error().message());
        break;
      case platform::StartStage::kStderrPipe:
        failed("Failed to create stderr pipe: " + started.error().message());
        break;
      case platform::StartStage::kSpawn:
        failed("Failed to start script execution: " + started.error().message());
        break;
    }
    return;
  }
  platform::ChildProcess& child = started.value();

  // The output reader: its own thread, draining both pipes while the script runs.
  platform::OutputWaker waker;
  CancellationSignal readerDone;
  auto readOutput = [&] {
    // Lines go from the read buffer straight into the log buffer, a read's at once.
    ScriptOutputReader lines(
        [&](std::span<const std::string_view> batch) { context.log.OutputLines(batch); });
    child.PumpOutput([&](platform::Stream s, std::string_view data) { lines.OnData(s, data); },
                     &waker);
    lines.Finish();
    readerDone.Raise();
  };
  Result<std::thread> reader = StartThread(readOutput);
  // Without a thread of its own the reader runs here, to the streams' end (no
  // grace then: a program the script left behind holds the job until it ends).
  if (!reader.ok()) readOutput();

  auto status = child.Wait();
  // A program the script left behind may hold the streams open; give it a grace
  // period after the script ended, then stop reading.
  if (!context.clock.WaitFor(readerDone, limits.output_grace)) waker.Wake();
  if (reader.ok()) reader.value().join();
  processes.TerminateAll(limits.job_process_grace);

  if (!status.ok()) {
    failed("Script execution failed: " + status.error().message());
  } else if (!status.value().ok()) {
    failed("Script execution failed: " + platform::ExitStatusText(status.value()));
  } else {
    last(job::Outcome::kSucceeded, "Script execution completed successfully");
  }

  removeProject();
}

}  // namespace brindle

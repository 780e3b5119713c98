// The python_venv job handler: a project directory named after the execution ID,
// a fresh virtual environment, the job's dependencies installed with its pip, the
// script run with the environment's interpreter and its output logged line by line.
//
// The project directory is the job's own (never a symbolic link), and every
// process the job starts, those its script leaves behind included, is ended
// before the directory is removed.
//
// Threads: each call runs on its own execution task and shares nothing with other
// calls but the runtime's log pipeline, configuration store (read only) and
// register of live jobs. The job's environment variables go to its own child
// processes only; the runner's environment is never changed, and the variables
// that override the runner's settings are left out of the children's. The pure
// helpers are safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"
#include "platform/process.h"
#include "runner/runtime.h"
#include "util/execution_cancel.h"

namespace brindle {

// Runs one job in a fresh virtual environment (on the calling thread, inside the
// execution frame). Every outcome goes into the execution's log.
void ExecuteScriptInVenv(Runtime& runtime, const std::string& executionID,
                         const std::optional<std::vector<std::string>>& dependency,
                         const std::optional<std::map<std::string, std::string>>& env_vars,
                         const std::string& script);

struct VenvOptions {
  // Project directories are made here. The grace periods are the runtime's
  // (TimeLimits: output_grace, job_process_grace, cancel_grace).
  std::string base_dir = ".";
  // The execution's cancel request (nullptr: it cannot be cancelled). A cancel
  // ends every process of the job (SIGTERM, then SIGKILL after cancel_grace on
  // the clock), starts no further step, removes the project directory and
  // closes the log with the cancel entry in place of the executor's own
  // end-marked entry.
  ExecutionCancel* cancel = nullptr;
  // The script leads a process group of its own, so an interrupt typed at the
  // runner's terminal does not reach it (see platform::ProcessOptions).
  bool own_process_group = false;
};

// The same, with explicit options; the frame is included.
void ExecuteScriptInVenv(Runtime& runtime, const std::string& executionID,
                         const std::optional<std::vector<std::string>>& dependency,
                         const std::optional<std::map<std::string, std::string>>& env_vars,
                         const std::string& script, const VenvOptions& options);

// The executor's steps without the frame.
void RunVenvJob(Runtime& runtime, const std::string& executionID,
                const std::optional<std::vector<std::string>>& dependency,
                const std::optional<std::map<std::string, std::string>>& env_vars,
                const std::string& script, const VenvOptions& options);

// Paths inside a project directory: "Scripts\pip.exe" on Windows, "bin/pip" elsewhere.
struct VenvLayout {
  std::string venvPath;
  std::string pipPath;
  std::string pythonPath;
  std::string scriptPath;
};
VenvLayout MakeVenvLayout(const std::string& projectDir, bool windows);

// An ID that can name a directory of its own: not empty, ".", "..", nor the venv
// templates' folder, and free of "/", NUL and, on Windows, "\".
bool IsUsableExecutionID(std::string_view id, bool windows);

// Splits text into lines as they complete: "\n" ends a line, one "\r" before it
// (or at the very end) is dropped, and a line longer than `maxLine` bytes is
// delivered in pieces of `maxLine` bytes so nothing is lost.
class LineSplitter {
 public:
  // A line is a view into the splitter's input or its own buffer, valid only
  // during the call: the reader hands lines on without a copy of their own.
  using Emit = std::function<void(std::string_view line)>;
  explicit LineSplitter(Emit emit, std::size_t maxLine = std::size_t{64} * 1024);
  void Feed(std::string_view data);
  // The text ended: a last line without "\n" counts if it is not empty.
  void Finish();

 private:
  void EmitLine(std::string_view line);

  Emit emit_;
  std::size_t max_line_;
  std::string pending_;  // the current incomplete line
};

// Joins the script's standard output and standard error into one text: standard
// error is held until standard output has ended, then follows it.
class ScriptOutputReader {
 public:
  explicit ScriptOutputReader(LineSplitter::Emit emit,
                              std::size_t maxLine = std::size_t{64} * 1024);
  // A chunk of one stream; an empty chunk means that stream has ended.
  void OnData(platform::Stream stream, std::string_view data);
  // Both streams ended, or we stopped waiting for them: deliver what is held.
  void Finish();

 private:
  LineSplitter splitter_;
  bool stdout_ended_ = false;
  std::string held_stderr_;
};

}  // namespace brindle

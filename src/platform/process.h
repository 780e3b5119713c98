// Child processes started without a shell: an argument vector, a working
// directory, standard input from the null device, output to the null device, to
// one combined pipe or to two separate pipes, and an environment made of the
// runner's own, less the variables named to be dropped, plus extra variables (the
// runner's environment is never changed).
//
// A child gets standard input, output and error and nothing else of the runner's:
// every other descriptor is closed at spawn (on Windows, only those three handles
// are inherited), and signals start with their default handling, SIGPIPE included.
//
// Threads: every handle here is move-only and owned by one thread at a time.
// Starting processes from several threads at once is safe: every descriptor or
// handle we create is close-on-exec (or excluded from inheritance) except the
// ones a child is meant to get. `OutputWaker::Wake` may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace brindle::platform {

enum class OutputMode {
  kDiscard,   // standard output and standard error to the null device
  kCombined,  // both on one pipe, in the order written
  kSeparate,  // one pipe each
};

struct ProcessOptions {
  std::vector<std::string> argv{};  // argv[0] is the program (a path, or a name searched on PATH)
  std::string working_dir{};        // empty: the runner's own
  std::map<std::string, std::string> extra_env{};  // added to (or replacing) the runner's variables
  // Names of the runner's variables the child does not get (compared without
  // regard to case on Windows, as the host does); `extra_env` still applies.
  std::vector<std::string> drop_env{};
  OutputMode output = OutputMode::kDiscard;
  // Called once the pipes exist, just before the program is started.
  std::function<void()> before_spawn{};
  // Windows: a job object the process is put in before it runs (0: none).
  std::intptr_t win32_job = 0;
  // POSIX: the program leads a process group of its own, so an interrupt typed
  // at the runner's terminal does not reach it. Elsewhere nothing.
  bool new_process_group = false;
  // POSIX: the program starts below a keeper of its own (platform/keeper_posix.h)
  // and the ChildProcess stands for the keeper: pid() is the keeper's, Wait gives
  // the program's status, and the keeper, which may outlive the program while it
  // holds the program's leftovers, is the starter's to reap. JobProcesses sets it
  // for every process of a job. Elsewhere nothing.
  bool keeper = false;
  // With `keeper`: the keeper kills everything below it once this has passed.
  std::optional<std::chrono::steady_clock::time_point> keeper_deadline{};
};

// Where StartProcess failed.
enum class StartStage { kStdoutPipe, kStderrPipe, kSpawn };

// How a process ended.
struct ExitStatus {
  bool signaled = false;  // POSIX: ended by a signal
  long long code = 0;     // exit code, or the signal number when signaled
  bool ok() const { return !signaled && code == 0; }
};

// "exit status 2", "exit status 0xc0000005" (codes of 65,536 and more in hex),
// "signal: killed". Empty for a clean exit.
std::string ExitStatusText(const ExitStatus& status);

// Quotes one argument for a Windows command line by the rules the C runtime's
// parser undoes, and joins a whole vector. Pure: exercised on every host.
std::string QuoteWindowsArg(std::string_view arg);
std::string BuildWindowsCommandLine(const std::vector<std::string>& argv);

// Whether a variable can be handed to a child as it is: a name that is not empty
// and holds no "=" or NUL, a value without NUL. The host would otherwise cut or
// split it into something else.
bool IsSettableEnvVar(std::string_view name, std::string_view value);
// The job's variables that can be set (IsSettableEnvVar); the others are passed over.
std::map<std::string, std::string> SettableEnvVars(
    const std::optional<std::map<std::string, std::string>>& env_vars);

// The service manager's variables that speak for the runner alone (its notify
// socket and watchdog, the sockets it was handed, its invocation): no child gets
// them, so no child can talk to the service manager in the runner's name.
inline constexpr std::string_view kServiceManagerVariables[] = {
    "NOTIFY_SOCKET", "WATCHDOG_USEC",  "WATCHDOG_PID",  "LISTEN_FDS",
    "LISTEN_PID",    "LISTEN_FDNAMES", "INVOCATION_ID",
};

// A child's environment: the `inherited` entries ("NAME=value") less the service
// manager's variables and those whose name is in `drop` or `extra`, then `extra`
// ("NAME=value" each). On Windows names compare without regard to case. Pure:
// exercised on every host.
std::vector<std::string> BuildChildEnvironment(const std::vector<std::string>& inherited,
                                               const std::vector<std::string>& drop,
                                               const std::map<std::string, std::string>& extra,
                                               bool windows);

// Cuts a running PumpOutput short from another thread.
class OutputWaker {
 public:
  OutputWaker();
  ~OutputWaker();
  OutputWaker(const OutputWaker&) = delete;
  OutputWaker& operator=(const OutputWaker&) = delete;
  void Wake();

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::unique_ptr<Impl> impl_;
};

enum class Stream { kStdout, kStderr };

class ChildProcess {
 public:
  ChildProcess();
  ~ChildProcess();  // waits for a still-running child so no zombie is left
  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads the output pipes until every one has ended (or failed: a read error
  // counts as the end) or `waker` is woken; a woken pump still delivers what the
  // pipes already hold (up to 1 MiB each), then closes them. `sink` gets each
  // chunk as it arrives and one empty chunk when a stream ends. kCombined output
  // arrives as kStdout.
  void PumpOutput(const std::function<void(Stream, std::string_view)>& sink, OutputWaker* waker);

  // Waits for the process to end. An error only when the wait itself fails.
  // PumpOutput and Wait may run on two threads at the same time.
  Result<ExitStatus> Wait();

  // The process ID (POSIX) or process ID as Windows numbers it; -1 when none.
  long long pid() const;

  struct Impl;

 private:
  friend Result<ChildProcess> StartProcess(const ProcessOptions& options, StartStage* failedAt);
  std::unique_ptr<Impl> impl_;
};

// Starts the process. The error text names what failed ("exec PATH: reason");
// `failedAt`, when given, tells a pipe failure from a failed start.
Result<ChildProcess> StartProcess(const ProcessOptions& options, StartStage* failedAt = nullptr);

// Runs to the end with OutputMode::kCombined and returns the combined output;
// `error` gets the start, wait or exit failure (empty on a clean exit).
// `start` starts the child (StartProcess when empty; a job's runs go through its
// JobProcesses).
struct CapturedRun {
  std::string output;
  Error error;
};
using ProcessStarter = std::function<Result<ChildProcess>(const ProcessOptions&)>;
CapturedRun RunCombined(ProcessOptions options, const ProcessStarter& start = nullptr);

// Runs to the end with output discarded; the start, wait or exit failure, if any.
Error RunDiscarded(ProcessOptions options, const ProcessStarter& start = nullptr);

// The null device of the host ("/dev/null", "NUL").
const char* NullDevice();

}  // namespace brindle::platform

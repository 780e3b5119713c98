// Runs a program (by default the brindle binary under test) as a child process and
// captures its standard output, standard error and exit status separately; on
// POSIX hosts by fork and exec, on Windows by CreateProcessW with the command
// line quoted by the program's own quoting helper and an environment block built
// from the test's changes. Also temporary directories and whole-file reads and
// writes, the same on both hosts.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brindle::testing {

struct RunOptions {
  std::string program;  // empty: the brindle binary under test
  std::vector<std::string> args;
  std::string stdin_text;                      // fed, then closed
  std::map<std::string, std::string> env_set;  // added to (or overriding) the parent's environment
  std::vector<std::string> env_unset;          // removed from the environment
  // Start from an empty environment: PATH is kept, and on Windows the few
  // variables every program there needs (SystemRoot, windir, TEMP, ...).
  bool clean_env = false;
  std::string cwd;                   // empty: inherit
  std::chrono::seconds timeout{60};  // the child is killed after this
  // Checked as output arrives (and every 50 ms); once it holds, the child is
  // interrupted as by an operator's Ctrl-C (see kInterruptedStatus) and its
  // remaining output is read.
  std::function<bool(const std::string& out, const std::string& err)> interrupt_when;
  // POSIX: the signal sent; SIGTERM as a service manager stops a service.
  int interrupt_signal = SIGINT;
  // POSIX: checked the same way once the interrupt was sent; when it holds, the
  // signal is sent a second time.
  std::function<bool(const std::string& out, const std::string& err)> interrupt_again_when;
  // Told the child's process ID once it runs.
  std::function<void(long long pid)> started;
  // POSIX: the child runs as this user and group, with no supplementary groups
  // (the test must run as root). Negative: as the test.
  long long uid = -1;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status (POSIX: 128+signal after a signal)
  bool timed_out = false;
  bool interrupted = false;        // interrupt_when held and the signal was sent
  bool interrupted_again = false;  // interrupt_again_when held and the signal was sent again
};

#ifdef _WIN32
// The variable that names the user's home directory for the program.
inline constexpr const char* kHomeVariable = "USERPROFILE";
// The separator of PATH's entries.
inline constexpr char kPathListSeparator = ';';
// A console program without a handler that gets Ctrl-C ends with
// STATUS_CONTROL_C_EXIT. A console control event reaches only a child that
// shares the test's console, which a test run under a service or wine need not
// have: the test support ends the child with that status itself.
inline constexpr int kInterruptedStatus = static_cast<int>(0xC000013AL);
#else
inline constexpr const char* kHomeVariable = "HOME";
inline constexpr char kPathListSeparator = ':';
// SIGINT, which a program without a handler dies of.
inline constexpr int kInterruptedStatus = 128 + SIGINT;
#endif

RunResult RunProgram(const RunOptions& options);

// Path of the brindle binary under test.
std::string BrindleBinary();
#ifndef _WIN32
// The cmake that configured the build tree of the binary under test (to install
// that tree).
std::string CMakeProgram();
#endif
#ifdef _WIN32
// A stand-in program built beside the Windows tests ("python", "powershell"),
// each alone in a folder of its own: stand-ins\NAME\NAME.exe.
std::string StandInProgram(const std::string& name);
#endif

// A fresh directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // The path of `name` ("a" or "a/b") inside; on Windows with backslashes throughout.
  std::string Join(const std::string& name) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// Replaces every "YYYY/MM/DD HH:MM:SS" timestamp with "TS" so records compare exactly.
std::string MaskTimestamps(const std::string& text);

}  // namespace brindle::testing

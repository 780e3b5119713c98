// Runs a program (by default the brindle binary under test) as a child process and
// captures its standard output, standard error and exit status separately.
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
  bool clean_env = false;                      // start from an empty environment (PATH kept)
  std::string cwd;                             // empty: inherit
  std::chrono::seconds timeout{60};            // the child is killed after this
  // Checked as output arrives (and every 50 ms); once it holds, the child gets
  // SIGINT, as an operator's Ctrl-C, and its remaining output is read.
  std::function<bool(const std::string& out, const std::string& err)> interrupt_when;
  int interrupt_signal = SIGINT;  // SIGTERM as a service manager stops a service
  // Checked the same way once the interrupt was sent: when it holds, the signal
  // is sent a second time.
  std::function<bool(const std::string& out, const std::string& err)> interrupt_again_when;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or 128+signal
  bool timed_out = false;
  bool interrupted = false;        // interrupt_when held and the signal was sent
  bool interrupted_again = false;  // interrupt_again_when held and the signal was sent again
};

RunResult RunProgram(const RunOptions& options);

// Path of the brindle binary under test, and the source tree.
std::string BrindleBinary();
std::string SourceDir();
std::string BuildDir();

// A fresh directory removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);

// Replaces every "YYYY/MM/DD HH:MM:SS" timestamp with "TS" so records compare exactly.
std::string MaskTimestamps(const std::string& text);

}  // namespace brindle::testing

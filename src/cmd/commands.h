// The brindle command layer: the state of one command invocation and the
// handlers that the command tree (cmd/root.cc) dispatches to. Each handler
// reports by printing or logging; start-runner alone sets a failing exit status,
// when it refuses to start on a setting it cannot honour.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "config/store.h"
#include "runner/runtime.h"

namespace brindle::cmd {

// One command invocation: the values its flags bind and the runtime its handler
// works with. Main flow only.
struct Invocation {
  explicit Invocation(ConfigStore& settings, RuntimeOptions options = {})
      : runtime(settings, std::move(options)) {}

  std::string cfgFile;                     // --config
  std::string serverURL;                   // --server-url of register
  std::chrono::seconds fetchFrequency{5};  // poll interval, set by start-runner
  int exit_status = 0;                     // the process's, once the handler returns
  Runtime runtime;
};

// Runs the root command with the process arguments (all but the program path),
// on the process-wide settings store. Returns the exit status; Execute() exits
// with it.
int Run(const std::vector<std::string>& args);
void Execute(int argc, char** argv);

// The on-initialise hook: locates and loads the configuration file. May end the process.
void initConfig(Invocation& invocation);

// Handlers of the sub-commands.
void RunRegister(Invocation& invocation, const std::string& token);  // --server-url in serverURL
void RunResetToken(Invocation& invocation, const std::string& token);
void RunUnregister(Invocation& invocation);
void RunSetFetchFrequency(Invocation& invocation, const std::string& arg);
void RunSetJobHandler(Invocation& invocation, const std::string& arg);
void RunStartRunner(Invocation& invocation);

}  // namespace brindle::cmd

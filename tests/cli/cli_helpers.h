// Helpers shared by the command-line tests: run the real binary with a clean
// environment and a throw-away home, and the fixed help texts of the brindle tree.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/run_binary.h"

namespace brindle::testing {

// Runs brindle with only PATH and HOME (plus `env`) in its environment.
inline RunResult RunBrindle(const TempDir& home, std::vector<std::string> args,
                            std::map<std::string, std::string> env = {}) {
  RunOptions options;
  options.args = std::move(args);
  options.clean_env = true;
  options.env_set = std::move(env);
  options.env_set[kHomeVariable] = home.path();
  return RunProgram(options);
}

inline const std::string kConfigFlagLine =
    "      --config string   config file (default is $HOME/.brindle/brindle.yaml)\n";

inline const std::string kRootUsage =
    "Usage:\n"
    "  brindle [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion          Generate the autocompletion script for the specified shell\n"
    "  help                Help about any command\n"
    "  register            Register the runner with the server\n"
    "  reset-token         Reset the runner's token\n"
    "  set-fetch-frequency Sets the job fetch frequency in seconds\n"
    "  set-jobhandler      Set the job handler type (docker or python_venv)\n"
    "  start-runner        start the runner\n"
    "  unregister          Unregister the runner with the server\n"
    "\n"
    "Flags:\n" +
    kConfigFlagLine +
    "  -h, --help            help for brindle\n"
    "\n"
    "Use \"brindle [command] --help\" for more information about a command.\n";

inline const std::string kRootHelp =
    "Brindle CLI allows you to set the server URL and register the runner with the server.\n\n" +
    kRootUsage;

// Usage of a leaf whose only own flag is --help.
inline std::string LeafUsage(const std::string& name) {
  return "Usage:\n  brindle " + name + " [flags]\n\nFlags:\n  -h, --help   help for " + name +
         "\n\nGlobal Flags:\n" + kConfigFlagLine;
}

inline const std::string kRegisterUsage =
    "Usage:\n"
    "  brindle register [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help                help for register\n"
    "      --server-url string   Server Url\n"
    "      --token string        Registration token\n"
    "\n"
    "Global Flags:\n" +
    kConfigFlagLine;

}  // namespace brindle::testing

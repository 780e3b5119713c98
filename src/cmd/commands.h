// The brindle command layer: process-wide state of the front end and the handlers
// that the command tree (cmd/root.cc) dispatches to. Each handler reports by
// printing or logging; none changes the exit status.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace brindle::cmd {

// Process-wide state of the command layer (main flow only).
extern std::string cfgFile;                  // --config
extern std::string serverURL;                // --server-url of register
extern std::chrono::seconds fetchFrequency;  // poll interval, set by start-runner

// Runs the root command with the process arguments (all but the program path).
// Returns the exit status; Execute() exits with it.
int Run(const std::vector<std::string>& args);
void Execute(int argc, char** argv);

// The on-initialise hook: locates and loads the configuration file. May end the process.
void initConfig();

// Handlers of the sub-commands.
void RunRegister(const std::string& token);  // --server-url is in serverURL
void RunResetToken(const std::string& token);
void RunUnregister();
void RunSetFetchFrequency(const std::string& arg);
void RunSetJobHandler(const std::string& arg);
void RunStartRunner();

}  // namespace brindle::cmd

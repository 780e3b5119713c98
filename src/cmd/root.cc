// The brindle command tree, assembled from the table below at the start of each
// run, and the program entry's Run/Execute.
#include <cstdlib>
#include <memory>
#include <string_view>

#include "cli/command.h"
#include "cmd/commands.h"
#include "platform/broken_pipe.h"
#include "platform/desktop_guard.h"
#include "runner/handlers.h"
#include "util/console.h"

namespace brindle::cmd {
namespace {

struct FlagDef {
  const char* name;
  const char* usage;
  std::string Invocation::*bound;  // nullptr: the command keeps the value, its handler reads it
};

struct CommandDef {
  const char* use;
  const char* short_help;
  int exact_args;  // -1: any number of words, ignored
  FlagDef flags[2];
  bool handler_names;  // the job handlers' names are the completion candidates
  void (*handler)(Invocation&, cli::Command&, const cli::Args&);
};

// The sub-commands of the root, in the order they are attached.
constexpr CommandDef kCommands[] = {
    {"register",
     "Register the runner with the server",
     -1,
     {{"server-url", "Server Url", &Invocation::serverURL},
      {"token", "Registration token", nullptr}},
     false,
     [](Invocation& inv, cli::Command& c, const cli::Args&) {
       RunRegister(inv, c.FlagValue("token"));
     }},
    {"reset-token",
     "Reset the runner's token",
     -1,
     {{"token", "New token", nullptr}},
     false,
     [](Invocation& inv, cli::Command& c, const cli::Args&) {
       RunResetToken(inv, c.FlagValue("token"));
     }},
    {"set-fetch-frequency",
     "Sets the job fetch frequency in seconds",
     1,
     {},
     false,
     [](Invocation& inv, cli::Command&, const cli::Args& args) {
       RunSetFetchFrequency(inv, args[0]);
     }},
    {"set-jobhandler",
     "Set the job handler type (docker or python_venv)",
     1,
     {},
     true,
     [](Invocation& inv, cli::Command&, const cli::Args& args) { RunSetJobHandler(inv, args[0]); }},
    {"start-runner",
     "start the runner",
     -1,
     {},
     false,
     [](Invocation& inv, cli::Command&, const cli::Args&) { RunStartRunner(inv); }},
    {"unregister",
     "Unregister the runner with the server",
     -1,
     {},
     false,
     [](Invocation& inv, cli::Command&, const cli::Args&) { RunUnregister(inv); }},
};

std::unique_ptr<cli::Command> BuildTree(Invocation& inv) {
  auto root = std::make_unique<cli::Command>(
      "brindle", "A CLI for the Brindle application",
      "Brindle CLI allows you to set the server URL and register the runner with the server.");
  root->AddPersistentFlag("config", "config file (default is $HOME/.brindle/brindle.yaml)",
                          &inv.cfgFile);
  for (const CommandDef& def : kCommands) {
    auto cmd = std::make_unique<cli::Command>(def.use, def.short_help);
    if (def.exact_args >= 0) cmd->args = cli::ExactArgs(def.exact_args);
    for (const FlagDef& flag : def.flags) {
      if (flag.name) cmd->AddFlag(flag.name, flag.usage, flag.bound ? &(inv.*flag.bound) : nullptr);
    }
    if (def.handler_names) {
      for (std::string_view name : JobHandlerNames()) cmd->valid_args.emplace_back(name);
    }
    cmd->run = [&inv, handler = def.handler](cli::Command& c, const cli::Args& args) {
      handler(inv, c, args);
    };
    root->AddCommand(std::move(cmd));
  }
  return root;
}

}  // namespace

int Run(const std::vector<std::string>& args) {
  platform::DesktopStartGuard();
  Invocation inv(Config());
  auto root = BuildTree(inv);
  if (Error err = cli::Execute(*root, args, {[&inv] { initConfig(inv); }})) {
    // Its suggestions block spans lines; the words in it are quoted already.
    console::Print(err.message() + "\n");
    return 1;
  }
  return inv.exit_status;
}

void Execute(int argc, char** argv) {
  // `brindle help | head -1`, or a runner whose console went away, loses lines,
  // not its life or its exit status.
  platform::IgnoreBrokenPipe();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int status = Run(args);
  if (status != 0) std::exit(status);
}

}  // namespace brindle::cmd

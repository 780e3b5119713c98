// The brindle command line as a user meets it: the real binary, with stdout,
// stderr and exit status checked separately.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/cli_helpers.h"

namespace brindle::testing {
namespace {

namespace fs = std::filesystem;

// One command line and its exact results. The text in err is compared after timestamps have been
// masked, the text in out as it is.
struct ConsoleCase {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Expected stderr when a command was found but its flags or arguments were wrong: the message,
// then the usage of that command.
std::string UsageError(const std::string& message, const std::string& usage) {
  return "Error: " + message + "\n" + usage + "\n";
}

// Expected stderr when no command was found. A message with suggestions already ends in a line
// end, so a blank line separates its list from the "Run" hint; a message without suggestions is
// followed by the hint directly.
std::string LookupError(const std::string& message) {
  return "Error: " + message + "\nRun 'brindle --help' for usage.\n";
}

// No configuration file exists in these runs, so initConfig writes nothing.
TEST(BrindleCommandLine, ConsolesWithoutConfigFile) {
  // A failing run reports its message twice: bare on stdout, and on stderr with "Error: " in front
  // and the usage or hint behind. Each message is kept in one constant to build both expectations.
  const std::string kSetJobHandlerError = "accepts 1 arg(s), received 0";
  // Both suggestions begin with the typed word "set"; they are far too long to be close to it by
  // edit distance. The command reset-token merely contains "set" and is not offered.
  const std::string kSuggestSet =
      "unknown command \"set\" for \"brindle\"\n\nDid you mean "
      "this?\n\tset-fetch-frequency\n\tset-jobhandler\n";
  // "regster" lacks one letter of "register", a distance of 1. "unregister" is three letters away,
  // which is beyond the limit of 2, so it is missing from the list.
  const std::string kSuggestRegster =
      "unknown command \"regster\" for \"brindle\"\n\nDid you mean this?\n\tregister\n";
  // The longest flag sets the column of the descriptions. Here that is --no-descriptions, so the
  // padding after --help is wider than in the help of completion, where --help stands alone.
  const std::string kBashUsage =
      "Usage:\n  brindle completion bash [flags]\n\nFlags:\n"
      "  -h, --help              help for bash\n"
      "      --no-descriptions   disable completion descriptions\n\nGlobal Flags:\n" +
      kConfigFlagLine;
  // completion has sub-commands but no handler of its own, so its usage shows only the "[command]"
  // form and the text ends with the hint about sub-command help.
  const std::string kCompletionHelp =
      "Generate the autocompletion script for brindle for the specified shell.\n"
      "See each sub-command's help for details on how to use the generated script.\n\n"
      "Usage:\n  brindle completion [command]\n\n"
      "Available Commands:\n"
      "  bash        Generate the autocompletion script for bash\n"
      "  fish        Generate the autocompletion script for fish\n"
      "  powershell  Generate the autocompletion script for powershell\n"
      "  zsh         Generate the autocompletion script for zsh\n\n"
      "Flags:\n  -h, --help   help for completion\n\nGlobal Flags:\n" +
      kConfigFlagLine +
      "\nUse \"brindle completion [command] --help\" for more information about a command.\n";

  // Status and stream do not follow one simple rule. An unknown help topic writes to stderr but
  // exits with 0, and an unknown word after completion just shows that group's help, while an
  // unknown word at the root is an error with status 1. Words after "--" are not looked up as
  // commands, so "-- register" gives the root help. A failed lookup also wins over --help, as the
  // xyz row shows.
  const ConsoleCase cases[] = {
      // Help requests and a command without handler.
      {{}, 0, kRootHelp, ""},
      {{"--help"}, 0, kRootHelp, ""},
      {{"-h"}, 0, kRootHelp, ""},
      {{"help"}, 0, kRootHelp, ""},
      {{"--", "register"}, 0, kRootHelp, ""},
      {{"register", "--help"}, 0, "Register the runner with the server\n\n" + kRegisterUsage, ""},
      {{"--help", "register"}, 0, "Register the runner with the server\n\n" + kRegisterUsage, ""},
      {{"help", "register"}, 0, "Register the runner with the server\n\n" + kRegisterUsage, ""},
      {{"reset-token", "-h"},
       0,
       "Reset the runner's token\n\nUsage:\n  brindle reset-token [flags]\n\nFlags:\n"
       "  -h, --help           help for reset-token\n      --token string   New token\n\nGlobal "
       "Flags:\n" +
           kConfigFlagLine,
       ""},
      {{"start-runner", "--help"}, 0, "start the runner\n\n" + LeafUsage("start-runner"), ""},
      {{"completion"}, 0, kCompletionHelp, ""},
      {{"completion", "whatever"}, 0, kCompletionHelp, ""},
      {{"help", "nothing"}, 0, "", "Unknown help topic [`nothing`]\n" + kRootUsage},
      {{"help", "a b", "c"}, 0, "", "Unknown help topic [`a b` `c`]\n" + kRootUsage},
      // Argument rules.
      {{"set-jobhandler"},
       1,
       kSetJobHandlerError + "\n",
       UsageError(kSetJobHandlerError, LeafUsage("set-jobhandler"))},
      {{"set-fetch-frequency", "1", "2"},
       1,
       "accepts 1 arg(s), received 2\n",
       UsageError("accepts 1 arg(s), received 2", LeafUsage("set-fetch-frequency"))},
      {{"completion", "bash", "extra"},
       1,
       "unknown command \"extra\" for \"brindle completion bash\"\n",
       UsageError("unknown command \"extra\" for \"brindle completion bash\"", kBashUsage)},
      // Flag errors.
      {{"set-fetch-frequency", "-5"},
       1,
       "unknown shorthand flag: '5' in -5\n",
       UsageError("unknown shorthand flag: '5' in -5", LeafUsage("set-fetch-frequency"))},
      {{"register", "--token"},
       1,
       "flag needs an argument: --token\n",
       UsageError("flag needs an argument: --token", kRegisterUsage)},
      {{"--config"},
       1,
       "flag needs an argument: --config\n",
       UsageError("flag needs an argument: --config", kRootUsage)},
      {{"--bogus"}, 1, "unknown flag: --bogus\n", UsageError("unknown flag: --bogus", kRootUsage)},
      // The search takes "register" as the value of the unknown flag, so the root reports it.
      {{"--bogus", "register"},
       1,
       "unknown flag: --bogus\n",
       UsageError("unknown flag: --bogus", kRootUsage)},
      {{"unregister", "--server-url=x"},
       1,
       "unknown flag: --server-url\n",
       UsageError("unknown flag: --server-url", LeafUsage("unregister"))},
      {{"start-runner", "---x"},
       1,
       "bad flag syntax: ---x\n",
       UsageError("bad flag syntax: ---x", LeafUsage("start-runner"))},
      {{"unregister", "--=x"},
       1,
       "bad flag syntax: --=x\n",
       UsageError("bad flag syntax: --=x", LeafUsage("unregister"))},
      // Unknown commands, with and without suggestions.
      {{"regster"}, 1, kSuggestRegster + "\n", LookupError(kSuggestRegster)},
      {{"set"}, 1, kSuggestSet + "\n", LookupError(kSuggestSet)},
      {{"xyz", "--help"},
       1,
       "unknown command \"xyz\" for \"brindle\"\n",
       LookupError("unknown command \"xyz\" for \"brindle\"")},
      // Case is ignored; "unregister" is within distance 2 of "register" too.
      {{"--config", "c.yaml", "Register"},
       1,
       "unknown command \"Register\" for \"brindle\"\n\nDid you mean "
       "this?\n\tregister\n\tunregister\n\n",
       LookupError("unknown command \"Register\" for \"brindle\"\n\nDid you mean "
                   "this?\n\tregister\n\tunregister\n")},
      // Hidden commands are never suggested, help neither.
      {{"__complet"},
       1,
       "unknown command \"__complet\" for \"brindle\"\n",
       LookupError("unknown command \"__complet\" for \"brindle\"")},
      {{"hel"},
       1,
       "unknown command \"hel\" for \"brindle\"\n",
       LookupError("unknown command \"hel\" for \"brindle\"")},
  };
  for (const ConsoleCase& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " [" + a + "]";
    SCOPED_TRACE("brindle" + line);
    // A new home for each row guarantees that no configuration file is found, which would add a
    // record to stderr.
    TempDir home;
    const RunResult r = RunBrindle(home, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(MaskTimestamps(r.err), c.err);
  }
}

// The on-initialise hook makes the configuration directory, so its presence
// tells whether the hook ran.
TEST(BrindleCommandLine, InitialiseHookRunsOnlyForRunnableCommandsAfterFlagParsing) {
  struct HookCase {
    std::vector<std::string> args;
    bool hook_runs;
  };
  // Together the rows fix the order of a run: command lookup, flag parsing, help, hook, argument
  // rule, handler. A row is true when the run gets as far as the hook, even if it fails right
  // after it, as set-fetch-frequency without its argument does.
  const HookCase cases[] = {
      {{}, false},
      {{"register", "--help"}, false},
      {{"completion"}, false},
      {{"set-fetch-frequency", "-5"}, false},  // flag error comes first
      {{"regster"}, false},                    // lookup error comes first
      {{"set-fetch-frequency"}, true},         // before the argument rule
      {{"help"}, true},
      {{"completion", "bash"}, true},
      {{"__complete", "reg"}, false},  // pressing TAB leaves the home alone
  };
  for (const HookCase& c : cases) {
    // The empty row has no first word, so it needs its own label before args[0] may be read.
    SCOPED_TRACE(c.args.empty() ? "(none)"
                                : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    TempDir home;
    // The result is ignored because some rows are meant to fail; only the trace left in the home
    // directory counts.
    RunBrindle(home, c.args);
    EXPECT_EQ(fs::exists(home.Join(".brindle")), c.hook_runs);
  }
}

// --config is accepted before or after the sub-command and in both spellings;
// the write goes to the named file, not to the home directory.
TEST(BrindleCommandLine, ConfigFlagAnywhere) {
  // The "@" stands for a path that is not known until the temporary directory of the run exists.
  const std::vector<std::vector<std::string>> lines = {
      {"--config", "@", "set-jobhandler", "docker"},
      {"set-jobhandler", "--config", "@", "docker"},
      {"set-jobhandler", "docker", "--config=@"},
  };
  // Each line is copied, since the placeholder is replaced in place and the table is const.
  for (auto args : lines) {
    TempDir home;
    const std::string path = home.Join("my.yaml");
    // The file starts with the other handler name, so finding docker in it afterwards proves that
    // this file was rewritten.
    WriteFile(path, "jobhandler: python_venv\n");
    for (auto& a : args) {
      if (a == "@") a = path;
      // In the spelling with an equals sign the placeholder is only part of the word, so the
      // comparison with "@" misses it and it needs its own replacement.
      if (a == "--config=@") a = "--config=" + path;
    }
    SCOPED_TRACE(args[0] + " " + args[1]);
    const RunResult r = RunBrindle(home, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(MaskTimestamps(r.err),
              "TS INFO Using config file: Config=" + path +
                  "\nTS INFO Job handler set successfully jobHandler=docker\n");
    EXPECT_EQ(ReadFile(path), "jobhandler: docker\n");
    // With --config the default directory is not created at all, although the hook ran, as the
    // record about the configuration file shows.
    EXPECT_FALSE(fs::exists(home.Join(".brindle")));
  }
}

TEST(BrindleCommandLine, CompletionScriptsAreWritten) {
  // The loop variable is a std::string, not a pointer to the literal, so that text can be appended
  // to it with + below.
  for (const std::string shell : {"bash", "zsh", "fish", "powershell"}) {
    SCOPED_TRACE(shell);
    TempDir home;
    const RunResult r = RunBrindle(home, {"completion", shell});
    EXPECT_EQ(r.status, 0);
    // Only two landmarks are checked, not the whole script: the title with the shell's name, and
    // the hidden command that answers a press of TAB.
    EXPECT_NE(r.out.find(shell + " completion for brindle"), std::string::npos);
    EXPECT_NE(r.out.find("__complete"), std::string::npos);
  }
}

}  // namespace
}  // namespace brindle::testing

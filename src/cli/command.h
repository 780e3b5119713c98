// A small command-line framework: a tree of commands, each with a use text, help
// texts, flags, an argument rule and a handler, and the run that takes one command
// line through it (find the command, parse its flags, run the on-initialise hooks,
// check the argument rule, call the handler) writing the fixed error, help and
// usage texts. The parsing rules and texts are hand-written because their exact
// wording and edge cases are part of the program's interface.
//
// Threads: a tree is built and run on one thread; nothing here is shared.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace brindle::cli {

class Command;

using Args = std::vector<std::string>;
// Called with the command and the positional words left after flag parsing.
using Handler = std::function<void(Command&, const Args&)>;
// Checks the positional words; an error ends the run with its text.
using ArgRule = std::function<Error(const Command&, const Args&)>;
using Hook = std::function<void()>;

// "accepts %d arg(s), received %d" unless exactly n words are given.
ArgRule ExactArgs(int n);
// "unknown command %q for %q" for the first word, if any.
ArgRule NoArgs();

enum class FlagType { kString, kBool };

struct Flag {
  std::string name;
  char shorthand = '\0';  // '\0': none
  std::string usage;
  FlagType type = FlagType::kString;
  std::string default_value;     // text form; "false" for a plain bool flag
  std::string value;             // current value, text form
  std::string* bound = nullptr;  // receives every value set (string flags)
  bool changed = false;
  bool hidden = false;

  bool IsBool() const { return type == FlagType::kBool; }
};

class Command {
 public:
  explicit Command(std::string use, std::string short_help = {}, std::string long_help = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Definition. Set these before the run.
  std::string use;  // first word is the name
  std::string short_help;
  std::string long_help;
  ArgRule args;                         // empty: any words (the root: sub-command names only)
  Handler run;                          // empty: not runnable, shows its help
  bool hidden = false;                  // left out of help, suggestions and completion
  bool disable_flag_parsing = false;    // every word goes to the handler unchanged
  bool skip_hooks = false;              // the on-initialise hooks do not run for it
  std::vector<std::string> valid_args;  // completion candidates for positional words

  Command& AddCommand(std::unique_ptr<Command> child);
  // A text flag; `bound`, when given, receives the value.
  Flag& AddFlag(std::string name, std::string usage, std::string* bound = nullptr);
  Flag& AddBoolFlag(std::string name, char shorthand, std::string usage);
  // A text flag that every command below this one accepts too.
  Flag& AddPersistentFlag(std::string name, std::string usage, std::string* bound = nullptr);

  std::string Name() const;
  std::string CommandPath() const;  // names from the root, space-separated
  std::string UseLine() const;      // parent's path, the use text, " [flags]"
  Command* Parent() const { return parent_; }
  Command& Root();
  const std::vector<std::unique_ptr<Command>>& Commands() const { return commands_; }
  std::vector<const Command*> SortedCommands() const;  // by name, byte order
  Command* FindChild(std::string_view name) const;
  // Longest name among all sub-commands, hidden ones included, at least 11.
  std::size_t NamePadding() const;

  bool Runnable() const { return static_cast<bool>(run); }
  bool HasSubCommands() const { return !commands_.empty(); }
  // Shown and suggested: not hidden, not the help command, runnable or a parent of such.
  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;
  bool IsHelpCommand() const { return is_help_command_; }

  // Flags this command defines itself (local and persistent) and those it
  // inherits from the persistent flags above it, each sorted by name.
  std::vector<Flag*> LocalFlags() const;
  std::vector<Flag*> InheritedFlags() const;
  Flag* LookupFlag(std::string_view name) const;  // by long name, own before inherited
  Flag* LookupShorthand(char c) const;
  // Current value of a flag ("" when there is no such flag).
  std::string FlagValue(std::string_view name) const;
  bool FlagIsTrue(std::string_view name) const;

  // Adds the -h/--help flag ("help for <name>") unless the command has one.
  void EnsureHelpFlag();
  void MarkHelpCommand() { is_help_command_ = true; }
  // Sets every flag of this command back to its default (bound texts included).
  void ResetFlags();

 private:
  Flag& NewFlag(std::vector<std::unique_ptr<Flag>>& list, std::string name, char shorthand,
                std::string usage, FlagType type, std::string* bound);

  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> commands_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::unique_ptr<Flag>> persistent_flags_;
  bool is_help_command_ = false;
};

// The command a command line names, and the words left for it.
struct FindResult {
  Command* command = nullptr;
  Args rest;
  Error error;  // the unknown-command error of the root
};

// Walks from `root` over sub-command names, skipping flag words (a flag word
// without "=" takes the next word along unless it is a bool flag; "--" ends
// the walk). A root without argument rule rejects the word it stopped at.
FindResult Find(Command& root, const Args& args);

// Flag parsing of one command's words. Assignments are collected first and
// applied only by ParseFlags, so completion can look without changing anything.
struct ParsedWords {
  std::vector<std::pair<Flag*, std::string>> assignments;
  Args positional;
  bool dash_seen = false;  // a "--" ended the flags
};
Result<ParsedWords> SplitFlags(const Command& cmd, const Args& words);
// Parses and applies; returns the positional words.
Result<Args> ParseFlags(Command& cmd, const Args& words);

// Adds the automatic `help` command (when the root has sub-commands), the
// `completion` command (unless the root has one) with its hidden request
// command, and the help flag of every command. Safe to call more than once.
void InitDefaults(Command& root);

// Runs one command line on the tree: the whole run, error and help output
// included. Returns the error that ended it (empty on success); the caller
// prints it again on standard output and chooses the exit status.
Error Execute(Command& root, const Args& args, const std::vector<Hook>& on_initialize);

}  // namespace brindle::cli

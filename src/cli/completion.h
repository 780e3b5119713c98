// Shell completion: the `completion` command with one sub-command per shell that
// writes a completion script, and the hidden request command those scripts call
// back. Protocol of the request command: `<program> __complete <word>...` with
// the words after the program name up to the cursor, the last one being the word
// under completion (possibly empty). It prints one candidate per line, as
// "name" or "name\tdescription", then a directive line ":<bits>"
// (kDirectiveError, kDirectiveNoFiles). It never runs the on-initialise hooks.
//
// Threads: pure functions of a tree that nobody changes meanwhile.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cli/command.h"

namespace brindle::cli {

inline constexpr char kCompleteCommandName[] = "__complete";
inline constexpr int kDirectiveError = 1;    // nothing can be offered
inline constexpr int kDirectiveNoFiles = 4;  // do not fall back to file names

struct Candidate {
  std::string name;
  std::string description;
};

struct Completion {
  std::vector<Candidate> candidates;
  int directive = 0;
};

// Candidates for the last of `words` (the words after the program name).
Completion Complete(Command& root, const Args& words);
// The request command's output for a completion.
std::string FormatCompletion(const Completion& completion);

// The scripts; `program` is the root's name.
std::string BashScript(const std::string& program, bool descriptions);
std::string ZshScript(const std::string& program, bool descriptions);
std::string FishScript(const std::string& program, bool descriptions);
std::string PowerShellScript(const std::string& program, bool descriptions);

// The `completion` command with its shell sub-commands, and the hidden request command.
std::unique_ptr<Command> NewCompletionCommand(const Command& root);
std::unique_ptr<Command> NewCompleteRequestCommand(Command& root);

}  // namespace brindle::cli

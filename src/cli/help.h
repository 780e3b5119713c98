// The help and usage texts of a command, the suggestions for a mistyped command
// name, and the automatic `help` command. The layouts are fixed byte for byte by
// the program's interface, so they are assembled by hand here.
//
// Threads: pure functions of a tree that nobody changes meanwhile.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"

namespace brindle::cli {

// Long help (else short help) without trailing white space, an empty line, then
// the usage text when the command is runnable or has sub-commands.
std::string HelpText(const Command& cmd);
// "Usage:" with the use lines, sub-commands, flags, global flags and the hint.
std::string UsageText(const Command& cmd);
// The aligned flag table, sorted by name, trailing white space included.
std::string FlagTable(const std::vector<Flag*>& flags);

// Edit distance over bytes: insert, delete and substitute cost 1 each.
std::size_t Levenshtein(std::string_view a, std::string_view b);
// Names of available sub-commands within distance 2 of `typed` or starting with
// it (both lower-cased), in attach order.
std::vector<std::string> SuggestionsFor(const Command& cmd, std::string_view typed);
// "" or "\n\nDid you mean this?\n\t<name>\n...".
std::string SuggestionsBlock(const Command& cmd, std::string_view typed);

// The automatic `help [command]` command of `root`.
std::unique_ptr<Command> NewHelpCommand(const Command& root);

}  // namespace brindle::cli

// Help, usage and suggestion texts, hand-written to their fixed byte layout.
#include "cli/help.h"

#include <algorithm>

#include "util/console.h"
#include "util/quote.h"
#include "util/strings.h"

namespace brindle::cli {
namespace {

// A fixed ASCII set, so the result does not depend on the locale and bytes above 0x7F need no
// cast, as they would with isspace.
bool IsTrailingSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Works on its own copy; a text of nothing but white space comes out empty.
std::string TrimRight(std::string s) {
  while (!s.empty() && IsTrailingSpace(s.back())) s.pop_back();
  return s;
}

// Width is counted in bytes. A longer text is returned whole, not cut.
std::string PadRight(const std::string& s, std::size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

// FlagTable skips hidden flags itself, but UsageText has to know beforehand whether any are left,
// or a heading would stand over an empty table.
std::vector<Flag*> Visible(std::vector<Flag*> flags) {
  flags.erase(std::remove_if(flags.begin(), flags.end(), [](const Flag* f) { return f->hidden; }),
              flags.end());
  return flags;
}

}  // namespace

// Runs in two passes, because the widest left part must be known before the first line can be
// padded.
std::string FlagTable(const std::vector<Flag*>& flags) {
  struct Line {
    std::string left;
    std::string usage;
  };
  std::vector<Line> lines;
  std::size_t widest = 0;
  for (const Flag* f : flags) {
    // Skipped before measuring, so a long hidden name does not push the help column out.
    if (f->hidden) continue;
    Line line;
    // Both forms put the "--" after six characters, which lines up long names with and without a
    // shorthand.
    line.left =
        f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
    if (!f->IsBool()) line.left += " string";
    widest = std::max(widest, line.left.size());
    line.usage = f->usage;
    // A default is shown when it tells something: not "false" for a bool flag, nor an empty text.
    // Text defaults are quoted, bool ones are not.
    if (f->IsBool()) {
      if (f->default_value != "false") line.usage += " (default " + f->default_value + ")";
    } else if (!f->default_value.empty()) {
      line.usage += " (default " + QuoteText(f->default_value) + ")";
    }
    lines.push_back(std::move(line));
  }
  // The help column lies three columns after the end of the longest flag part.
  std::string out;
  for (const Line& line : lines) {
    out += line.left;
    // With "      --config string" (21) as the widest, "  -h, --help" (12) gets 21 - 12 + 3 = 12
    // spaces, so both help texts start after 24 characters.
    out += std::string(widest - line.left.size() + 3, ' ');
    out += line.usage;
    out += '\n';
  }
  return out;
}

// Each section brings its own leading line breaks and ends without one, so absent sections leave
// no gap and a single break closes the text.
std::string UsageText(const Command& cmd) {
  std::string out = "Usage:";
  const bool has_commands = cmd.HasAvailableSubCommands();
  if (cmd.Runnable()) out += "\n  " + cmd.UseLine();
  if (has_commands) out += "\n  " + cmd.CommandPath() + " [command]";
  if (has_commands) {
    out += "\n\nAvailable Commands:";
    const std::size_t padding = cmd.NamePadding();
    for (const Command* c : cmd.SortedCommands()) {
      // The help command fails IsAvailable(), so it is let in by name.
      if (!c->IsAvailable() && c->Name() != "help") continue;
      out += "\n  " + PadRight(c->Name(), padding) + " " + c->short_help;
    }
  }
  const std::vector<Flag*> local = Visible(cmd.LocalFlags());
  // Trimming takes off the table's last line break, which would add an extra empty line before the
  // next section.
  if (!local.empty()) out += "\n\nFlags:\n" + TrimRight(FlagTable(local));
  const std::vector<Flag*> inherited = Visible(cmd.InheritedFlags());
  if (!inherited.empty()) out += "\n\nGlobal Flags:\n" + TrimRight(FlagTable(inherited));
  if (has_commands) {
    out += "\n\nUse \"" + cmd.CommandPath() +
           " [command] --help\" for more information about a command.";
  }
  out += "\n";
  return out;
}

std::string HelpText(const Command& cmd) {
  std::string out;
  const std::string& text = cmd.long_help.empty() ? cmd.short_help : cmd.long_help;
  if (!text.empty()) out = TrimRight(text) + "\n\n";
  // Counts hidden sub-commands too, while UsageText lists available ones, so a command with just
  // hidden children still gets a usage text.
  if (cmd.Runnable() || cmd.HasSubCommands()) out += UsageText(cmd);
  return out;
}

// Keeps one row of the distance table, so memory grows with b alone. Swapped letters cost two:
// "hlep" to "help" gives 2.
std::size_t Levenshtein(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before the cell is overwritten, as the next column needs it as its diagonal.
      const std::size_t above = row[j];
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<std::string> SuggestionsFor(const Command& cmd, std::string_view typed) {
  const std::string lowered = AsciiLower(typed);
  std::vector<std::string> out;
  for (const auto& c : cmd.Commands()) {
    if (!c->IsAvailable()) continue;
    const std::string name = AsciiLower(c->Name());
    // The prefix test catches short beginnings: "reg" is 5 edits from "register" but still
    // suggests it. An empty `typed` matches every available name.
    if (Levenshtein(lowered, name) <= 2 || name.compare(0, lowered.size(), lowered) == 0) {
      out.push_back(c->Name());
    }
  }
  return out;
}

std::string SuggestionsBlock(const Command& cmd, std::string_view typed) {
  const std::vector<std::string> names = SuggestionsFor(cmd, typed);
  // Empty rather than a bare heading, so the block can be appended without a check.
  if (names.empty()) return {};
  std::string out = "\n\nDid you mean this?\n";
  for (const std::string& n : names) out += "\t" + n + "\n";
  return out;
}

std::unique_ptr<Command> NewHelpCommand(const Command& root) {
  auto help = std::make_unique<Command>(
      "help [command]", "Help about any command",
      "Help provides help for any command in the application.\nSimply type " + root.Name() +
          " help [path to command] for full details.");
  help->MarkHelpCommand();
  // Looks the topic up from the root, not from the help command. Help goes to standard output; an
  // unknown topic and the root's usage go to standard error.
  help->run = [](Command& self, const Args& args) {
    Command& top = self.Root();
    FindResult found = Find(top, args);
    if (found.error || found.command == nullptr) {
      console::PrintErr("Unknown help topic " + QuoteWordList(args) + "\n");
      console::PrintErr(UsageText(top));
      return;
    }
    console::Print(HelpText(*found.command));
  };
  return help;
}

}  // namespace brindle::cli

// The command-line run is hand-written: its lookup, flag syntax and error texts
// are fixed to the byte by the program's interface, which no parser library matches.
#include "cli/command.h"

#include <algorithm>
#include <cstdio>

#include "cli/completion.h"
#include "cli/help.h"
#include "util/console.h"
#include "util/quote.h"

namespace brindle::cli {

// The rule holds its own copy of n. ExecuteCommand calls it after flag parsing, so flags and their
// values aren't counted unless the command disables flag parsing.
ArgRule ExactArgs(int n) {
  return [n](const Command&, const Args& args) -> Error {
    if (static_cast<int>(args.size()) == n) return {};
    return Error("accepts " + std::to_string(n) + " arg(s), received " +
                 std::to_string(args.size()));
  };
}

// Reports only the first extra word, as an unknown command. Setting any rule on a root also turns
// off the unknown-command check in Find, which leaves the decision to the rule.
ArgRule NoArgs() {
  return [](const Command& cmd, const Args& args) -> Error {
    if (args.empty()) return {};
    return Error("unknown command " + QuoteText(args[0]) + " for " + QuoteText(cmd.CommandPath()));
  };
}

Command::Command(std::string use_text, std::string short_text, std::string long_text)
    : use(std::move(use_text)),
      short_help(std::move(short_text)),
      long_help(std::move(long_text)) {}

Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // The child keeps a plain pointer to this command, so this command must stay at its address
  // while the child lives. The returned reference stays valid as more children are added, because
  // the list holds pointers.
  child->parent_ = this;
  commands_.push_back(std::move(child));
  return *commands_.back();
}

Flag& Command::NewFlag(std::vector<std::unique_ptr<Flag>>& list, std::string name, char shorthand,
                       std::string usage, FlagType type, std::string* bound) {
  auto flag = std::make_unique<Flag>();
  flag->name = std::move(name);
  flag->shorthand = shorthand;
  flag->usage = std::move(usage);
  flag->type = type;
  // Values are kept as text, "true" or "false" for a bool. The bound string isn't written here; it
  // first gets the default from ResetFlags.
  flag->default_value = type == FlagType::kBool ? "false" : "";
  flag->value = flag->default_value;
  flag->bound = bound;
  list.push_back(std::move(flag));
  return *list.back();
}

Flag& Command::AddFlag(std::string name, std::string usage, std::string* bound) {
  return NewFlag(flags_, std::move(name), '\0', std::move(usage), FlagType::kString, bound);
}

Flag& Command::AddBoolFlag(std::string name, char shorthand, std::string usage) {
  return NewFlag(flags_, std::move(name), shorthand, std::move(usage), FlagType::kBool, nullptr);
}

// Unlike the flags in flags_, these are also accepted by every command below this one, through
// InheritedFlags.
Flag& Command::AddPersistentFlag(std::string name, std::string usage, std::string* bound) {
  return NewFlag(persistent_flags_, std::move(name), '\0', std::move(usage), FlagType::kString,
                 bound);
}

// The name is the first word of the use text: "fetch <id>" gives "fetch".
std::string Command::Name() const {
  const auto space = use.find(' ');
  return space == std::string::npos ? use : use.substr(0, space);
}

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

std::string Command::UseLine() const {
  // Parents contribute only their names, this command its whole use text: "fetch <id>" under "app"
  // becomes "app fetch <id> [flags]". A use text that already places [flags] keeps it where it is.
  std::string line = parent_ ? parent_->CommandPath() + " " + use : use;
  // Every command has at least its help flag.
  if (!LocalFlags().empty() || !InheritedFlags().empty()) {
    if (line.find("[flags]") == std::string::npos) line += " [flags]";
  }
  return line;
}

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }

std::vector<const Command*> Command::SortedCommands() const {
  std::vector<const Command*> sorted;
  for (const auto& c : commands_) sorted.push_back(c.get());
  // Commands with equal names stay in the order they were added.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return sorted;
}

// Looks at direct children only, by exact spelling. Hidden commands are found too: hiding affects
// what is listed, not what can be run.
Command* Command::FindChild(std::string_view name) const {
  for (const auto& c : commands_) {
    if (c->Name() == name) return c.get();
  }
  return nullptr;
}

std::size_t Command::NamePadding() const {
  // The width is never below 11, and hidden commands count towards it as well.
  std::size_t width = 11;
  for (const auto& c : commands_) width = std::max(width, c->Name().size());
  return width;
}

bool Command::IsAvailable() const {
  // A command that can't run itself is available only if something below it is, so a group whose
  // children are all hidden disappears too.
  if (hidden || is_help_command_) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(commands_.begin(), commands_.end(),
                     [](const auto& c) { return c->IsAvailable(); });
}

namespace {

void SortByName(std::vector<Flag*>& flags) {
  std::stable_sort(flags.begin(), flags.end(),
                   [](const Flag* a, const Flag* b) { return a->name < b->name; });
}

bool Contains(const std::vector<Flag*>& flags, std::string_view name) {
  return std::any_of(flags.begin(), flags.end(), [&](const Flag* f) { return f->name == name; });
}

}  // namespace

std::vector<Flag*> Command::LocalFlags() const {
  std::vector<Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  for (const auto& f : persistent_flags_) {
    // On a name clash the command's own flag hides its persistent one, which is why flags_ is
    // gathered first.
    if (!Contains(out, f->name)) out.push_back(f.get());
  }
  SortByName(out);
  return out;
}

std::vector<Flag*> Command::InheritedFlags() const {
  std::vector<Flag*> out;
  // Walks from the parent up to the root and leaves out names already taken lower down, so a name
  // appears once across both lists.
  const std::vector<Flag*> local = LocalFlags();
  for (const Command* p = parent_; p; p = p->parent_) {
    for (const auto& f : p->persistent_flags_) {
      // A nearer definition of the same name wins.
      if (!Contains(local, f->name) && !Contains(out, f->name)) out.push_back(f.get());
    }
  }
  SortByName(out);
  return out;
}

Flag* Command::LookupFlag(std::string_view name) const {
  for (Flag* f : LocalFlags()) {
    if (f->name == name) return f;
  }
  for (Flag* f : InheritedFlags()) {
    if (f->name == name) return f;
  }
  return nullptr;
}

Flag* Command::LookupShorthand(char c) const {
  if (c == '\0') return nullptr;
  // Lists are made distinct by name, not by letter, so the same letter may occur in both.
  // Searching the local flags first lets the command's own use of a letter win.
  for (Flag* f : LocalFlags()) {
    if (f->shorthand == c) return f;
  }
  for (Flag* f : InheritedFlags()) {
    if (f->shorthand == c) return f;
  }
  return nullptr;
}

std::string Command::FlagValue(std::string_view name) const {
  // An unknown flag reads as empty, the same as a string flag that wasn't given.
  const Flag* f = LookupFlag(name);
  return f ? f->value : std::string();
}

bool Command::FlagIsTrue(std::string_view name) const { return FlagValue(name) == "true"; }

void Command::EnsureHelpFlag() {
  // Also true when a parent has a persistent help flag, or on a second Execute, so the flag is not
  // added twice.
  if (LookupFlag("help")) return;
  // The shorthand stays free when something else already claimed -h.
  AddBoolFlag("help", LookupShorthand('h') ? '\0' : 'h', "help for " + Name());
}

void Command::ResetFlags() {
  // Covers this command's own flags only; Execute calls it for every command, so that values from
  // an earlier run don't leak into the next. Bound strings are overwritten with the default as
  // well.
  for (auto* list : {&flags_, &persistent_flags_}) {
    for (auto& f : *list) {
      f->value = f->default_value;
      f->changed = false;
      if (f->bound) *f->bound = f->default_value;
    }
  }
}

namespace {

// A lone "-" is an ordinary word. "--" passes this test, so Find checks for it first.
bool IsFlagWord(const std::string& w) { return w.size() > 1 && w[0] == '-'; }

// In the walk over sub-command names: does this flag word take the next word along?
bool TakesNextWord(const Command& cmd, const std::string& word) {
  // "--name=value" carries its own value.
  if (word.find('=') != std::string::npos) return false;
  if (word.size() > 2 && word[1] == '-') {
    // An unknown flag is taken to need a value: in "--nope job" both words are skipped. SplitFlags
    // reports the flag later.
    const Flag* f = cmd.LookupFlag(std::string_view(word).substr(2));
    return !(f && f->IsBool());
  }
  if (word.size() == 2) {
    const Flag* f = cmd.LookupShorthand(word[1]);
    return !(f && f->IsBool());
  }
  return true;
}

// Go's strconv.ParseBool spellings: what a user of --help=... may type.
Result<bool> ParseBoolValue(const Flag& flag, const std::string& text) {
  static constexpr const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (text == t) return true;
  }
  for (const char* f : kFalse) {
    if (text == f) return false;
  }
  // Spells the flag as "-h, --help" when it has a letter, otherwise as "--help".
  std::string spelled =
      flag.shorthand ? std::string("-") + flag.shorthand + ", --" + flag.name : "--" + flag.name;
  return Error("invalid argument " + QuoteText(text) + " for " + QuoteText(spelled) +
               " flag: parsing " + QuoteText(text) + ": invalid syntax");
}

Error Assign(ParsedWords& out, Flag* flag, std::string value) {
  if (flag->IsBool()) {
    // Any accepted spelling is stored as "true" or "false", so "--help=T" satisfies FlagIsTrue,
    // which compares with "true" alone.
    auto b = ParseBoolValue(*flag, value);
    if (!b.ok()) return b.error();
    value = b.value() ? "true" : "false";
  }
  out.assignments.emplace_back(flag, std::move(value));
  return {};
}

}  // namespace

// Descends from the root one command name at a time and removes the names on the way. With a
// valued flag --dir, "--dir x job fetch 7" ends at fetch with "--dir x 7" left. The command is set
// even when there is an error, since Execute names it in its hint.
FindResult Find(Command& root, const Args& args) {
  FindResult result;
  Command* cmd = &root;
  Args words = args;
  bool stopped_at_word = false;
  std::string stop_word;
  for (;;) {
    // Each round starts again at the first word, because the flags in front are now judged by the
    // flags of the deeper command.
    std::size_t i = 0;
    bool found_word = false;
    while (i < words.size()) {
      const std::string& w = words[i];
      // Words after "--" are never command names.
      if (w == "--") break;
      if (IsFlagWord(w)) {
        // A valued flag at the very end moves i one past the size; the loop condition copes, and
        // SplitFlags reports the missing value.
        i += TakesNextWord(*cmd, w) ? 2 : 1;
        continue;
      }
      found_word = true;
      break;
    }
    if (!found_word) {
      stopped_at_word = false;
      break;
    }
    Command* next = cmd->FindChild(words[i]);
    if (!next) {
      stopped_at_word = true;
      stop_word = words[i];
      break;
    }
    // Erased by position, not by text: in "--dir job job" the flag's value stays and only the
    // command name goes.
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
    cmd = next;
  }
  result.command = cmd;
  result.rest = std::move(words);
  // Only a root with sub-commands and no rule of its own rejects the word here. Elsewhere it stays
  // among the words for the command's own rule to judge.
  if (cmd->Parent() == nullptr && cmd->HasSubCommands() && !cmd->args && stopped_at_word) {
    result.error = Error("unknown command " + QuoteText(stop_word) + " for " +
                         QuoteText(cmd->CommandPath()) + SuggestionsBlock(*cmd, stop_word));
  }
  return result;
}

// Changes no flag: it returns the assignments in the order given. Flags and positional words may
// be mixed freely.
Result<ParsedWords> SplitFlags(const Command& cmd, const Args& words) {
  ParsedWords out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& s = words[i];
    // An empty word and a lone "-" are positional.
    if (s.size() < 2 || s[0] != '-') {
      out.positional.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {  // "--": the rest is positional
        out.dash_seen = true;
        out.positional.insert(out.positional.end(),
                              words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
        break;
      }
      std::string name = s.substr(2);
      // The name has at least one character here. This rejects "---x" and "--=x".
      if (name[0] == '-' || name[0] == '=') return Error("bad flag syntax: " + s);
      std::string value;
      const auto eq = name.find('=');
      const bool has_value = eq != std::string::npos;
      // Split at the first '=': "--a=b=c" gives the value "b=c", and "--a=" gives an empty value
      // without taking the next word.
      if (has_value) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      Flag* flag = cmd.LookupFlag(name);
      if (!flag) return Error("unknown flag: --" + name);
      if (!has_value) {
        if (flag->IsBool()) {
          value = "true";
        } else if (i + 1 < words.size()) {
          // The next word is taken whatever it looks like, even "--" or another flag.
          value = words[++i];
        } else {
          return Error(ErrorCode::kMissingArgument, "flag needs an argument: " + s);
        }
      }
      if (Error e = Assign(out, flag, std::move(value))) return e;
      continue;
    }
    // A cluster of shorthand letters; a valued one takes the rest of the word or the next word.
    const std::string cluster = s.substr(1);
    // With a bool v and a valued o, "-vo=out" sets v to true, then o to "out"; "-voout" means the
    // same.
    for (std::size_t j = 0; j < cluster.size(); ++j) {
      const char c = cluster[j];
      Flag* flag = cmd.LookupShorthand(c);
      if (!flag) {
        return Error("unknown shorthand flag: " + QuoteChar(static_cast<unsigned char>(c)) +
                     " in -" + cluster);
      }
      const std::string after = cluster.substr(j + 1);
      std::string value;
      // Something must follow the '=': for a valued o, "-o=" falls through to the branch below and
      // gives the value "=".
      if (after.size() > 1 && after[0] == '=') {
        value = after.substr(1);
        // Moving j to the end stops the loop, as the rest of the word was the value.
        j = cluster.size();
      } else if (flag->IsBool()) {
        value = "true";
      } else if (!after.empty()) {
        value = after;
        j = cluster.size();
      } else if (i + 1 < words.size()) {
        value = words[++i];
      } else {
        return Error(ErrorCode::kMissingArgument,
                     "flag needs an argument: " + QuoteChar(static_cast<unsigned char>(c)) +
                         " in -" + cluster);
      }
      if (Error e = Assign(out, flag, std::move(value))) return e;
    }
  }
  return out;
}

Result<Args> ParseFlags(Command& cmd, const Args& words) {
  auto split = SplitFlags(cmd, words);
  if (!split.ok()) return split.error();
  // Reached only when all the words parsed, so a bad word leaves every flag as it was. If a flag
  // is given twice, the last value wins.
  for (auto& [flag, value] : split.value().assignments) {
    flag->value = value;
    flag->changed = true;
    if (flag->bound) *flag->bound = value;
  }
  return std::move(split.value().positional);
}

namespace {

void ForEachCommand(Command& cmd, const std::function<void(Command&)>& fn) {
  // The parent comes before its children, so EnsureHelpFlag sees what was set up above. `fn` must
  // not add or remove commands, since the list is being walked.
  fn(cmd);
  for (const auto& c : cmd.Commands()) ForEachCommand(*c, fn);
}

// Runs the command found for the command line with its words.
Error ExecuteCommand(Command& cmd, const Args& words, const std::vector<Hook>& on_initialize) {
  Args positional = words;
  // With parsing disabled the command gets its words untouched, "--help" included.
  if (!cmd.disable_flag_parsing) {
    auto parsed = ParseFlags(cmd, words);
    if (!parsed.ok()) return parsed.error();
    positional = std::move(parsed.value());
    // Checked before the hooks and the argument rule, so help works even with wrong arguments.
    if (cmd.FlagIsTrue("help")) {
      console::Print(HelpText(cmd));
      return {};
    }
  }
  // A command that only groups others prints its help and succeeds, even with words left over.
  if (!cmd.Runnable()) {
    console::Print(HelpText(cmd));
    return {};
  }
  if (!cmd.skip_hooks) {
    // Hooks run once the flags are set, so they can use bound values, and before the argument
    // rule, so they have run even when that rejects the words.
    for (const Hook& hook : on_initialize) hook();
  }
  if (cmd.args) {
    if (Error e = cmd.args(cmd, positional)) return e;
  }
  cmd.run(cmd, positional);
  return {};
}

}  // namespace

void InitDefaults(Command& root) {
  // Each built-in is added only if missing, so calling this again for the same root adds nothing.
  if (root.HasSubCommands() && !std::any_of(root.Commands().begin(), root.Commands().end(),
                                            [](const auto& c) { return c->IsHelpCommand(); })) {
    root.AddCommand(NewHelpCommand(root));
  }
  // A root without sub-commands takes any words as arguments; completion
  // commands would turn those into unknown-command errors.
  if (root.HasSubCommands()) {
    if (!root.FindChild("completion")) root.AddCommand(NewCompletionCommand(root));
    if (!root.FindChild(kCompleteCommandName)) root.AddCommand(NewCompleteRequestCommand(root));
  }
  // Comes last so that the commands just added get a help flag too.
  ForEachCommand(root, [](Command& c) { c.EnsureHelpFlag(); });
}

Error Execute(Command& root, const Args& args, const std::vector<Hook>& on_initialize) {
  // Must come before the reset and the search: the built-in commands have to exist to be found,
  // and TakesNextWord has to know that --help takes no value.
  InitDefaults(root);
  ForEachCommand(root, [](Command& c) { c.ResetFlags(); });

  FindResult found = Find(root, args);
  if (found.error) {
    console::PrintErr("Error: " + found.error.message() + "\n");
    // An unknown command gets only this hint, while a failure after the search prints the found
    // command's full usage.
    console::PrintErr("Run '" + found.command->CommandPath() + " --help' for usage.\n");
    return found.error;
  }
  Error err = ExecuteCommand(*found.command, found.rest, on_initialize);
  if (err) {
    console::PrintErr("Error: " + err.message() + "\n");
    console::PrintErr(UsageText(*found.command) + "\n");
  }
  return err;
}

}  // namespace brindle::cli

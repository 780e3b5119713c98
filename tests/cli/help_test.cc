// Layout rules of help and usage texts and the suggestion rule, on small trees
// built for the rule at hand (the brindle texts are checked byte for byte
// against the real binary in brindle_cli_test.cc).
#include <gtest/gtest.h>

#include "cli/command.h"
#include "cli/help.h"

namespace brindle::cli {
namespace {

// Each test builds a tree of Command objects by hand, lets InitDefaults add the built-in commands
// and help flags where it needs them, then compares exact strings. The handlers do nothing: having
// one is what makes a command runnable, and that decides whether it is listed, suggested or given
// a usage section.
Handler Noop() {
  return [](Command&, const Args&) {};
}

// The parent takes ownership, and the returned reference is to the child inside the tree, so a
// caller can still set hidden on it.
Command& AddLeaf(Command& parent, const std::string& name,
                 const std::string& short_help = "short") {
  auto cmd = std::make_unique<Command>(name, short_help);
  cmd->run = Noop();
  return parent.AddCommand(std::move(cmd));
}

TEST(Levenshtein, Distances) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t distance;
  };
  // "flaw" becomes "lawn" by dropping the f and adding an n, so 2. The last row counts bytes, not
  // characters: the accented letter is two bytes in UTF-8, one replaced and one removed.
  const Case cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"same", "same", 0},
      {"flaw", "lawn", 2},
      {"kitten", "sitting", 3},
      {"regster", "register", 1},
      {"\xc3\xa9", "e", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Levenshtein(c.a, c.b), c.distance) << c.a << " / " << c.b;
  }
}

TEST(Suggestions, DistancePrefixCaseAndAvailability) {
  Command root("app");
  AddLeaf(root, "register");
  AddLeaf(root, "reset-token");
  AddLeaf(root, "set-b");
  AddLeaf(root, "set-a");
  AddLeaf(root, "Upper");
  AddLeaf(root, "hidden").hidden = true;
  root.AddCommand(std::make_unique<Command>("empty-group"));  // nothing runnable below it
  InitDefaults(root);

  struct Case {
    const char* typed;
    std::vector<std::string> want;
  };
  // "re" is nine edits from "reset-token", so only the prefix rule finds it. "hidde" and
  // "empty-grou" are one edit from a name, yet give nothing because those commands are
  // unavailable. The built-in help command is not suggested even when typed exactly, while
  // completion is.
  const Case cases[] = {
      {"regster", {"register"}},
      {"REGISTER", {"register"}},
      {"re", {"register", "reset-token"}},
      {"set", {"set-b", "set-a"}},  // attach order, not sorted
      {"upp", {"Upper"}},
      {"hidde", {}},
      {"hel", {}},
      {"help", {}},
      {"empty-grou", {}},
      {"zzzzzz", {}},
      {"comp", {"completion"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SuggestionsFor(root, c.typed), c.want) << c.typed;
  }
  EXPECT_EQ(SuggestionsBlock(root, "zzzzzz"), "");
  EXPECT_EQ(SuggestionsBlock(root, "set"), "\n\nDid you mean this?\n\tset-b\n\tset-a\n");
}

TEST(FlagTable, AlignsHelpThreeColumnsAfterTheLongestFlag) {
  Command cmd("cmd");
  cmd.AddFlag("a", "short one").shorthand = 'a';
  cmd.AddFlag("longer-name", "with default").default_value = "x y";
  cmd.AddBoolFlag("on", '\0', "bool on").default_value = "true";
  cmd.AddBoolFlag("off", 'o', "");
  cmd.AddFlag("secret", "not shown").hidden = true;
  // Rows are sorted by name, so off precedes on despite being added later. The longest flag text
  // takes 26 columns, so descriptions start after 29. String defaults are quoted, bool ones are
  // not.
  EXPECT_EQ(FlagTable(cmd.LocalFlags()),
            "  -a, --a string             short one\n"
            "      --longer-name string   with default (default \"x y\")\n"
            "  -o, --off                  \n"
            "      --on                   bool on (default true)\n");
}

TEST(UsageText, SubCommandListAndSections) {
  Command root("app", "Short", "Long text.  \n\n");
  root.AddPersistentFlag("config", "cfg");
  AddLeaf(root, "zeta", "last");
  AddLeaf(root, "alpha", "first");
  AddLeaf(root, "a-very-long-hidden-name").hidden = true;  // still counts for the padding
  // It has no handler yet, so it is listed only because the leaf below it is runnable.
  Command& group = root.AddCommand(std::make_unique<Command>("group", "grouped"));
  AddLeaf(group, "inner", "in");
  InitDefaults(root);

  // The hidden name has 23 characters, so descriptions start 24 columns after the indent. Trailing
  // blanks of the long text are trimmed.
  EXPECT_EQ(HelpText(root),
            "Long text.\n\n"
            "Usage:\n"
            "  app [command]\n\n"
            "Available Commands:\n"
            "  alpha                   first\n"
            "  completion              Generate the autocompletion script for the specified shell\n"
            "  group                   grouped\n"
            "  help                    Help about any command\n"
            "  zeta                    last\n\n"
            "Flags:\n"
            "      --config string   cfg\n"
            "  -h, --help            help for app\n\n"
            "Use \"app [command] --help\" for more information about a command.\n");

  // A runnable command with sub-commands shows both use lines.
  group.run = Noop();
  // The name column is at least 11 wide, so "inner" gets seven spaces. The root's persistent flag
  // moves to the global section here.
  EXPECT_EQ(UsageText(group),
            "Usage:\n"
            "  app group [flags]\n"
            "  app group [command]\n\n"
            "Available Commands:\n"
            "  inner       in\n\n"
            "Flags:\n"
            "  -h, --help   help for group\n\n"
            "Global Flags:\n"
            "      --config string   cfg\n\n"
            "Use \"app group [command] --help\" for more information about a command.\n");
}

TEST(HelpText, CommandWithoutHandlerOrSubCommandsShowsOnlyItsText) {
  Command root("app");
  Command& topic = root.AddCommand(std::make_unique<Command>("topic", "About a topic"));
  AddLeaf(root, "x");
  InitDefaults(root);
  // With no long text, the short one stands in.
  EXPECT_EQ(HelpText(topic), "About a topic\n\n");
  EXPECT_FALSE(topic.IsAvailable());
}

}  // namespace
}  // namespace brindle::cli

// The command framework on a small test tree, in process: command lookup, flag
// parsing, hooks, argument rules and which output goes where.
#include <gtest/gtest.h>

#include "cli/command.h"
#include "cli/help.h"
#include "util/console.h"

namespace brindle::cli {
namespace {

// app (persistent --config)
//   run    exactly one argument; --name/-n text flag, --verbose/-v bool flag
//   any    any words
//   group  no handler; leaf
//   secret hidden
class CommandParserTest : public ::testing::Test {
 protected:
  // The tree is built anew for each test, because googletest makes a fresh fixture object every
  // time. Within one test it is shared by all the runs, so flag values left over from one run
  // could show up in the next.
  void SetUp() override {
    // Stream 1 is collected in out_ and any other stream number in err_, so a test can tell which
    // of the two a text went to.
    console::SetSinkForTesting(
        [this](int stream, std::string_view text) { (stream == 1 ? out_ : err_).append(text); });
    root_ = std::make_unique<Command>("app", "The app", "The test application.");
    // The flag is bound to config_, which lets the tests read the parsed value directly instead of
    // asking a command for it.
    root_->AddPersistentFlag("config", "config file", &config_);
    auto run = std::make_unique<Command>("run", "Run a thing");
    run->args = ExactArgs(1);
    run->AddFlag("name", "a name").shorthand = 'n';
    run->AddBoolFlag("verbose", 'v', "talk more");
    run->run = Recorder("run");
    root_->AddCommand(std::move(run));
    auto any = std::make_unique<Command>("any", "Take any words");
    any->run = Recorder("any");
    root_->AddCommand(std::move(any));
    auto group = std::make_unique<Command>("group", "A group");
    auto leaf = std::make_unique<Command>("leaf", "A leaf");
    leaf->run = Recorder("leaf");
    group->AddCommand(std::move(leaf));
    root_->AddCommand(std::move(group));
    auto secret = std::make_unique<Command>("secret", "Hidden");
    secret->hidden = true;
    secret->run = Recorder("secret");
    root_->AddCommand(std::move(secret));
  }
  // The sink's lambda holds a pointer to this fixture, so it has to be removed before the fixture
  // is destroyed; otherwise later console output would write into dead strings.
  void TearDown() override { console::SetSinkForTesting(nullptr); }

  // The returned handler turns one call into one log entry: run with x, --name n1 and -v gives
  // "run(x) name=n1 verbose". The commands any, leaf and secret declare neither flag but are asked
  // for both, so looking up an undeclared flag has to give an empty text and false.
  Handler Recorder(std::string name) {
    return [this, name](Command& cmd, const Args& args) {
      std::string entry = name + "(";
      for (std::size_t i = 0; i < args.size(); ++i) entry += (i ? "," : "") + args[i];
      entry += ")";
      // An empty name leaves no trace in the entry, so a flag given with an empty value and a flag
      // not given at all look the same in the log.
      if (!cmd.FlagValue("name").empty()) entry += " name=" + cmd.FlagValue("name");
      if (cmd.FlagIsTrue("verbose")) entry += " verbose";
      log_.push_back(entry);
    };
  }

  // Clears what the previous run captured, but not config_. Tests that expect config_ to be empty
  // after an earlier run with --config therefore depend on Execute putting the flag back to its
  // default.
  Error Run(const Args& args) {
    out_.clear();
    err_.clear();
    log_.clear();
    // The hook writes to the same log as the handlers, so the order of the entries shows that it
    // ran first, and its absence shows that the run stopped before it.
    return Execute(*root_, args, {[this] { log_.push_back("hook"); }});
  }

  std::unique_ptr<Command> root_;
  std::string config_;
  std::string out_, err_;
  std::vector<std::string> log_;
};

TEST_F(CommandParserTest, DispatchAndFlags) {
  struct Case {
    Args args;
    std::vector<std::string> log;
    std::string config;
  };
  // In "-vn n1" the bool flag v takes no value, so n is read next and takes the following word. In
  // "-nn1" the rest of the group is the value, and in "-n=n1" the equals sign is dropped. After
  // "--" nothing is a flag, so "-5" becomes an argument, while a lone "-" is an ordinary word.
  // When --config is given twice, the last value wins.
  const Case cases[] = {
      {{"run", "x"}, {"hook", "run(x)"}, ""},
      {{"run", "--", "-5"}, {"hook", "run(-5)"}, ""},
      {{
           "run",
           "-",
       },
       {"hook", "run(-)"},
       ""},
      {{"--config", "c.yaml", "run", "x"}, {"hook", "run(x)"}, "c.yaml"},
      {{"run", "x", "--config", "c.yaml"}, {"hook", "run(x)"}, "c.yaml"},
      {{"run", "--config=c.yaml", "x"}, {"hook", "run(x)"}, "c.yaml"},
      {{"run", "--config=", "x"}, {"hook", "run(x)"}, ""},
      {{"--config", "a", "run", "--config", "b", "x"}, {"hook", "run(x)"}, "b"},
      {{"run", "x", "--name", "n1"}, {"hook", "run(x) name=n1"}, ""},
      {{"run", "-n", "n1", "x"}, {"hook", "run(x) name=n1"}, ""},
      {{"run", "-nn1", "x"}, {"hook", "run(x) name=n1"}, ""},
      {{"run", "-n=n1", "x"}, {"hook", "run(x) name=n1"}, ""},
      {{"run", "-vn", "n1", "x"}, {"hook", "run(x) name=n1 verbose"}, ""},
      {{"run", "x", "--name", "--"},
       {"hook", "run(x) name=--"},
       ""},  // a value may look like anything
      {{"run", "--verbose", "x"}, {"hook", "run(x) verbose"}, ""},
      {{"run", "--verbose=false", "x"}, {"hook", "run(x)"}, ""},
      {{"run", "--help=false", "x"}, {"hook", "run(x)"}, ""},
      {{"any"}, {"hook", "any()"}, ""},
      {{"any", "w1", "--config", "c", "w2"}, {"hook", "any(w1,w2)"}, "c"},
      {{"group", "leaf", "w"}, {"hook", "leaf(w)"}, ""},
      {{"secret"}, {"hook", "secret()"}, ""},
      // Help requests and non-runnable commands: help text, no hook.
      {{}, {}, ""},
      {{"group"}, {}, ""},
      {{"group", "nope"}, {}, ""},
      {{"run", "--help"}, {}, ""},
      {{"-h", "run"}, {}, ""},
      {{"run", "-vh"}, {}, ""},
  };
  for (const Case& c : cases) {
    std::string line;
    // Brackets around every word keep empty words and word boundaries visible in the failure
    // trace.
    for (const auto& a : c.args) line += " [" + a + "]";
    SCOPED_TRACE("app" + line);
    // An Error converts to true when something failed, so false means success here. All rows run
    // on the same tree, so an expected config of "" right after a row with "c.yaml" also checks
    // the reset.
    EXPECT_FALSE(Run(c.args));
    EXPECT_EQ(log_, c.log);
    EXPECT_EQ(config_, c.config);
    // stdout is left out of this check because the help rows write their text there.
    EXPECT_EQ(err_, "");
  }
}

TEST_F(CommandParserTest, HelpRequestWritesHelpOfTheTarget) {
  ASSERT_FALSE(Run({"group", "leaf", "--help"}));
  EXPECT_EQ(out_, HelpText(*root_->FindChild("group")->FindChild("leaf")));
  ASSERT_FALSE(Run({"group"}));
  EXPECT_EQ(out_, HelpText(*root_->FindChild("group")));
  ASSERT_FALSE(Run({}));
  EXPECT_EQ(out_, HelpText(*root_));
  // The 23 characters are the 21 of the long description plus two line ends. This shows that the
  // root's help opens with the third constructor argument and not with the short "The app".
  EXPECT_EQ(out_.substr(0, 23), "The test application.\n\n");
}

TEST_F(CommandParserTest, Errors) {
  struct Case {
    Args args;
    std::string error;
    std::vector<std::string> log;  // the hook runs only before the argument rule
  };
  // Rows with "hook" in the log got through flag parsing and failed on the argument count; the
  // others stopped earlier. For a group such as "-vn" the message names both the failing letter
  // and the whole group. In "--config c nope run" the known flag consumes c, so nope is the first
  // word looked up as a command.
  const Case cases[] = {
      {{"run"}, "accepts 1 arg(s), received 0", {"hook"}},
      {{"run", "a", "b"}, "accepts 1 arg(s), received 2", {"hook"}},
      {{"run", "-5"}, "unknown shorthand flag: '5' in -5", {}},
      {{"run", "-v5"}, "unknown shorthand flag: '5' in -v5", {}},
      {{"run", "-'"}, "unknown shorthand flag: '\\'' in -'", {}},
      {{"run", "--name"}, "flag needs an argument: --name", {}},
      {{"run", "-n"}, "flag needs an argument: 'n' in -n", {}},
      {{"run", "-vn"}, "flag needs an argument: 'n' in -vn", {}},
      {{"run", "--bogus", "x"}, "unknown flag: --bogus", {}},
      {{"run", "--bogus=1", "x"}, "unknown flag: --bogus", {}},
      {{"run", "---x"}, "bad flag syntax: ---x", {}},
      {{"run", "--=x"}, "bad flag syntax: --=x", {}},
      {{"run", "--verbose=maybe", "x"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: parsing \"maybe\": invalid syntax",
       {}},
      // A parse error wins over a help request.
      {{"run", "--help", "--bogus"}, "unknown flag: --bogus", {}},
      {{"--config"}, "flag needs an argument: --config", {}},
      {{"runn"}, "unknown command \"runn\" for \"app\"\n\nDid you mean this?\n\trun\n", {}},
      {{"--config", "c", "nope", "run"}, "unknown command \"nope\" for \"app\"", {}},
      {{"-"}, "unknown command \"-\" for \"app\"", {}},
      // The search lets an unknown flag take the next word, so "run" is never reached.
      {{"--bogus", "run", "x"}, "unknown command \"x\" for \"app\"", {}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " [" + a + "]";
    SCOPED_TRACE("app" + line);
    const Error err = Run(c.args);
    EXPECT_EQ(err.message(), c.error);
    EXPECT_EQ(log_, c.log);
    // Execute reports a failure on stderr only. The bare message that the tests of the real binary
    // expect on stdout is not written here.
    EXPECT_EQ(out_, "");
  }
}

TEST_F(CommandParserTest, ErrorOutputNamesTheUsageOfTheFailedCommand) {
  // Once a command has been found, its full usage follows the error. When the lookup itself fails
  // there is no command to describe, so only a pointer to the root's --help is printed.
  ASSERT_TRUE(Run({"run", "--bogus"}));
  EXPECT_EQ(err_, "Error: unknown flag: --bogus\n" + UsageText(*root_->FindChild("run")) + "\n");
  ASSERT_TRUE(Run({"nope"}));
  EXPECT_EQ(err_, "Error: unknown command \"nope\" for \"app\"\nRun 'app --help' for usage.\n");
}

TEST_F(CommandParserTest, RepeatedRunsStartFromDefaults) {
  // The first run sets all three flags. Any that survived would show in the second entry as
  // "run(y) name=n1 verbose", or as "c" in config_.
  ASSERT_FALSE(Run({"--config", "c", "run", "x", "--name", "n1", "-v"}));
  ASSERT_FALSE(Run({"run", "y"}));
  EXPECT_EQ(log_, (std::vector<std::string>{"hook", "run(y)"}));
  EXPECT_EQ(config_, "");
}

TEST_F(CommandParserTest, HelpCommand) {
  ASSERT_FALSE(Run({"help", "group", "leaf"}));
  EXPECT_EQ(out_, HelpText(*root_->FindChild("group")->FindChild("leaf")));
  // help is a runnable command, so the hook runs for it, unlike for a --help flag, which stops
  // before the hook.
  EXPECT_EQ(log_, std::vector<std::string>{"hook"});

  // An unknown topic is not a failure: Run returns no error, and the notice goes to stderr
  // together with the root's usage.
  ASSERT_FALSE(Run({"help", "nope", "x`y"}));
  EXPECT_EQ(out_, "");
  // Topics are put in backquotes, except one that contains a backquote itself, which gets double
  // quotes instead.
  EXPECT_EQ(err_, "Unknown help topic [`nope` \"x`y\"]\n" + UsageText(*root_));
}

TEST_F(CommandParserTest, DefaultsAreAddedOnce) {
  // The second call must find the commands added by the first and leave them alone; otherwise
  // help, completion and __complete would appear twice in the list below.
  InitDefaults(*root_);
  InitDefaults(*root_);
  std::vector<std::string> names;
  for (const auto& c : root_->Commands()) names.push_back(c->Name());
  // Commands() keeps the order of adding, so the default commands come after the four of the test
  // tree.
  EXPECT_EQ(names, (std::vector<std::string>{"run", "any", "group", "secret", "help", "completion",
                                             "__complete"}));
  EXPECT_TRUE(root_->FindChild("help")->IsHelpCommand());
  EXPECT_TRUE(root_->FindChild("__complete")->hidden);
  // Setting up the root is enough for a sub-command to have -h as well, with a usage text that
  // carries the sub-command's own name.
  EXPECT_EQ(root_->FindChild("run")->LookupShorthand('h')->usage, "help for run");
}

TEST(CommandParserStandalone, CommandWithoutSubCommandsGetsNoHelpCommand) {
  Command root("solo", "Solo");
  int calls = 0;
  // The counter adds up argument counts, not calls: one run with "a" and "b" brings it to 2, which
  // proves that both words reached the handler.
  root.run = [&](Command&, const Args& args) { calls += static_cast<int>(args.size()); };
  InitDefaults(root);
  EXPECT_EQ(root.FindChild("help"), nullptr);
  EXPECT_EQ(root.FindChild("completion"), nullptr);
  // Its words are arguments, not unknown sub-commands.
  console::SetSinkForTesting([](int, std::string_view) {});
  EXPECT_FALSE(Execute(root, {"a", "b"}, {}));
  // There is no fixture here to restore the console, so the test removes its own sink.
  console::SetSinkForTesting(nullptr);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace brindle::cli

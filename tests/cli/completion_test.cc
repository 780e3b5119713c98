// Completion: the candidate rule in process, and the generated scripts driven by
// the real shells the way the shells call them, against the real binary.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "cli/command.h"
#include "cli/completion.h"
#include "cli_helpers.h"

namespace brindle::cli {
namespace {

using ::brindle::testing::RunOptions;
using ::brindle::testing::RunProgram;
using ::brindle::testing::TempDir;

std::string Names(const Completion& c) {
  std::string out;
  for (const Candidate& cand : c.candidates) out += cand.name + " ";
  return out + ":" + std::to_string(c.directive);
}

TEST(CompletionCandidates, CandidatesForTheWordUnderTheCursor) {
  Command root("app", "The app");
  root.AddPersistentFlag("config", "config file");
  auto run = std::make_unique<Command>("run", "Run a thing");
  run->run = [](Command&, const Args&) {};
  run->AddFlag("name", "a name").shorthand = 'n';
  run->valid_args = {"fast", "slow"};
  root.AddCommand(std::move(run));
  auto reset = std::make_unique<Command>("reset", "Reset");
  reset->run = [](Command&, const Args&) {};
  root.AddCommand(std::move(reset));
  auto hidden = std::make_unique<Command>("rhidden", "Hidden");
  hidden->run = [](Command&, const Args&) {};
  hidden->hidden = true;
  root.AddCommand(std::move(hidden));
  InitDefaults(root);

  struct Case {
    Args words;
    std::string want;
  };
  const Case cases[] = {
      {{}, "completion help reset run :4"},
      {{""}, "completion help reset run :4"},
      {{"r"}, "reset run :4"},
      {{"--config", "c", "ru"}, "run :4"},
      {{"--config=c", "ru"}, "run :4"},
      {{"run", ""}, "fast slow :4"},
      {{"run", "f"}, "fast :4"},
      {{"run", "fast", ""}, ":4"},  // one argument is enough
      {{"run", "--"}, "--config --help --name :4"},
      {{"run", "-"}, "--config --help -h --name -n :4"},
      {{"run", "--n"}, "--name :4"},
      {{"run", "--name", ""}, ":0"},  // a flag value: the shell may offer file names
      {{"run", "-n", "x"}, ":0"},
      {{"run", "--name=x"}, ":0"},
      {{"run", "--", "-"}, ":4"},  // after "--" a dash word is an argument, not a flag
      {{"nope", ""}, ":5"},
      {{"completion", ""}, "bash fish powershell zsh :4"},
      {{"completion", "bash", "--no"}, "--no-descriptions :4"},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& w : c.words) line += " [" + w + "]";
    EXPECT_EQ(Names(Complete(root, c.words)), c.want) << "app" << line;
  }

  EXPECT_EQ(FormatCompletion(Complete(root, {"r"})), "reset\tReset\nrun\tRun a thing\n:4\n");
}

TEST(CompletionCandidates, DescriptionsStayOnOneLine) {
  Completion c;
  c.candidates = {{"a", "two\nlines"}, {"b", "tab\there"}, {"c", ""}};
  EXPECT_EQ(FormatCompletion(c), "a\ttwo\nb\ttab here\nc\n:0\n");
}

// The shells run the real binary through a "brindle" found on PATH.
class ShellCompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    GTEST_SKIP() << "the completion scripts run in bash, zsh and fish, which this host lacks";
#endif
    std::filesystem::create_symlink(::brindle::testing::BrindleBinary(), bin_.Join("brindle"));
  }

  // Runs a shell script with brindle on PATH and a throw-away home.
  ::brindle::testing::RunResult Shell(const std::string& shell, std::vector<std::string> args) {
    RunOptions options;
    options.program = shell;
    options.args = std::move(args);
    options.clean_env = true;
    options.env_set["PATH"] = bin_.path() + ":/usr/bin:/bin";
    options.env_set[::brindle::testing::kHomeVariable] = home_.path();
    return RunProgram(options);
  }

  // Loads the bash script and calls its function with the words of `line` and
  // the cursor at the end, as bash does on TAB.
  std::string Bash(const std::string& line) {
    const std::string script =
        "source <(brindle completion bash) || exit 3\n"
        "COMP_LINE=\"$1\"; COMP_POINT=${#COMP_LINE}\n"
        "read -ra COMP_WORDS <<<\"$COMP_LINE\"\n"
        "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
        "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
        "__brindle_complete\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    const auto r = Shell("/bin/bash", {"-c", script, "bash", line});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  // Loads the zsh script without the completion system and calls its function
  // with words/CURRENT set; compadd and _files are stand-ins that print.
  std::string Zsh(const std::string& line, const std::string& flags = "") {
    const std::string script =
        "compadd() { local -a a; a=(\"$@\"); print -rl -- \"${(@)a[${a[(i)--]}+1,-1]}\"; }\n"
        "_files() { print -r -- '<files>'; }\n"
        "source <(brindle completion zsh " +
        flags +
        ") || exit 3\n"
        "words=(${(z)1}); [[ $1 == *' ' ]] && words+=('')\n"
        "CURRENT=${#words}\n"
        "_brindle\n";
    const auto r = Shell("/usr/bin/zsh", {"-f", "-c", script, "zsh", line});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  TempDir bin_;
  TempDir home_;
};

TEST_F(ShellCompletionTest, Bash) {
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is not installed";
  EXPECT_EQ(Bash("brindle reg"), "register\n");
  EXPECT_EQ(Bash("brindle set-"), "set-fetch-frequency\nset-jobhandler\n");
  EXPECT_EQ(Bash("brindle register --"), "--config\n--help\n--server-url\n--token\n");
  EXPECT_EQ(Bash("brindle set-jobhandler "), "docker\npython_venv\n");
  EXPECT_EQ(Bash("brindle --config x.yaml st"), "start-runner\n");
  EXPECT_EQ(Bash("brindle nothing "), "\n");  // no candidates
}

TEST_F(ShellCompletionTest, Zsh) {
  if (access("/usr/bin/zsh", X_OK) != 0) GTEST_SKIP() << "zsh is not installed";
  EXPECT_EQ(Zsh("brindle reg"), "register\n");
  EXPECT_EQ(Zsh("brindle set-"), "set-fetch-frequency\nset-jobhandler\n");
  EXPECT_EQ(Zsh("brindle register --"), "--config\n--help\n--server-url\n--token\n");
  EXPECT_EQ(Zsh("brindle register --", "--no-descriptions"),
            "--config\n--help\n--server-url\n--token\n");
  EXPECT_EQ(Zsh("brindle completion "), "bash\nfish\npowershell\nzsh\n");
  EXPECT_EQ(Zsh("brindle register --config "), "<files>\n");
  EXPECT_EQ(Zsh("brindle set-jobhandler docker "), "");
}

TEST_F(ShellCompletionTest, Fish) {
  if (access("/usr/bin/fish", X_OK) != 0) GTEST_SKIP() << "fish is not installed";
  const auto r =
      Shell("/usr/bin/fish",
            {"--no-config", "-c", "brindle completion fish | source; complete -C 'brindle set-'"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "set-fetch-frequency\tSets the job fetch frequency in seconds\n"
            "set-jobhandler\tSet the job handler type (docker or python_venv)\n");
}

}  // namespace
}  // namespace brindle::cli

// set-fetch-frequency and set-jobhandler through the real binary, against a
// configuration file in a throw-away home directory.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/cli_helpers.h"
#include "config/config_test_util.h"

namespace brindle::testing {
namespace {

namespace fs = std::filesystem;

// The keys are out of alphabetical order on purpose of the checks below: a file written by the
// program has them sorted, so even a rewrite with equal values would be noticed.
const std::string kOriginal = "token: abc\nfetch_frequency: 5\nrunnerid: r-1\n";

class SettingsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_.Join(".brindle"));
    WriteFile(ConfigPath(), kOriginal);
  }
  std::string ConfigPath() const { return home_.Join(".brindle/config.yaml"); }
  // The record that precedes all other output when a configuration file was found. "TS" is the
  // mark that replaces the time of the record.
  std::string UsingRecord() const {
    return "TS INFO Using config file: Config=" + ConfigPath() + "\n";
  }
  RunResult Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    return RunBrindle(home_, std::move(args), std::move(env));
  }

  TempDir home_;
};

TEST_F(SettingsCommandTest, FetchFrequencyArgumentRule) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string stored;  // empty: the file stays as it was
  };
  const std::string kInvalid = "Invalid frequency value. Please provide a positive integer.\n";
  const std::string kNotPositive = "Frequency must be a positive integer.\n";
  // Text that is not a decimal 64-bit integer gets the first message, and a number below 1 the
  // second. The limits show the border: 9223372036854775807 is stored and one more is invalid,
  // while -9223372036854775808 still parses and is merely not positive. "010" is ten, not octal.
  // Negative values need "--" in front, or they would be read as shorthand flags.
  const Case cases[] = {
      {{"10"}, "Fetch frequency set to 10 seconds\n", "10"},
      {{"+10"}, "Fetch frequency set to 10 seconds\n", "10"},
      {{"010"}, "Fetch frequency set to 10 seconds\n", "10"},
      {{"9223372036854775807"},
       "Fetch frequency set to 9223372036854775807 seconds\n",
       "9223372036854775807"},
      {{"9223372036854775808"}, kInvalid, ""},
      {{"10.0"}, kInvalid, ""},
      {{"1e3"}, kInvalid, ""},
      {{"0x10"}, kInvalid, ""},
      {{""}, kInvalid, ""},
      {{" 10"}, kInvalid, ""},
      {{"10 "}, kInvalid, ""},
      {{"+"}, kInvalid, ""},
      {{"1_000"}, kInvalid, ""},
      {{"0"}, kNotPositive, ""},
      {{"+0"}, kNotPositive, ""},
      {{"--", "-5"}, kNotPositive, ""},
      {{"--", "-9223372036854775808"}, kNotPositive, ""},
      {{"--", "-9223372036854775809"}, kInvalid, ""},
  };
  for (const Case& c : cases) {
    // The value is the last word, since the first one may be "--".
    SCOPED_TRACE("[" + c.args.back() + "]");
    // An earlier accepted value has rewritten the file, so each case starts again from the
    // original text.
    WriteFile(ConfigPath(), kOriginal);
    std::vector<std::string> args = {"set-fetch-frequency"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Run(args);
    // A rejected value is reported in the text only; the exit status stays 0.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(MaskTimestamps(r.err), UsingRecord());
    // An accepted value replaces just its own key. The other two come back with their old values,
    // in sorted order.
    const std::string want = c.stored.empty()
                                 ? kOriginal
                                 : "fetch_frequency: " + c.stored + "\nrunnerid: r-1\ntoken: abc\n";
    EXPECT_EQ(ReadFile(ConfigPath()), want);
  }
}

TEST_F(SettingsCommandTest, JobHandlerAcceptsOnlyTheTwoNamesExactly) {
  struct Case {
    std::string arg;
    std::string err;
    bool written;
  };
  // Names are compared exactly, so a capital letter or a trailing blank is enough for a refusal.
  // In the log record an empty value and one with a blank are quoted, plain words are not.
  const Case cases[] = {
      {"docker", "TS INFO Job handler set successfully jobHandler=docker\n", true},
      {"python_venv", "TS INFO Job handler set successfully jobHandler=python_venv\n", true},
      {"Docker",
       "TS WARN Invalid job handler type jobHandler=Docker\nTS INFO Please use 'docker' or "
       "'python_venv'\n",
       false},
      {"",
       "TS WARN Invalid job handler type jobHandler=\"\"\nTS INFO Please use 'docker' or "
       "'python_venv'\n",
       false},
      {"docker ",
       "TS WARN Invalid job handler type jobHandler=\"docker \"\nTS INFO Please use 'docker' or "
       "'python_venv'\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.arg + "]");
    WriteFile(ConfigPath(), kOriginal);
    const RunResult r = Run({"set-jobhandler", c.arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(MaskTimestamps(r.err), UsingRecord() + c.err);
    // jobhandler is not in the original file, so it is added at its sorted place while
    // fetch_frequency keeps its 5.
    const std::string want =
        c.written ? "fetch_frequency: 5\njobhandler: " + c.arg + "\nrunnerid: r-1\ntoken: abc\n"
                  : kOriginal;
    EXPECT_EQ(ReadFile(ConfigPath()), want);
  }
}

// The value given to the command is what gets written, even with an
// environment override of the same key; a later run reads the environment.
TEST_F(SettingsCommandTest, CommandValueWinsOverEnvironmentWhenWriting) {
  RunResult r = Run({"set-fetch-frequency", "10"}, {{"FETCH_FREQUENCY", "30"}});
  EXPECT_EQ(r.out, "Fetch frequency set to 10 seconds\n");
  // This run no longer has FETCH_FREQUENCY in its environment and carries the stored value over.
  // Had the first run written 30 instead of 10, the final comparison would show it, so one look at
  // the file covers both commands.
  r = Run({"set-jobhandler", "python_venv"}, {{"JOBHANDLER", "docker"}});
  EXPECT_EQ(MaskTimestamps(r.err),
            UsingRecord() + "TS INFO Job handler set successfully jobHandler=python_venv\n");
  EXPECT_EQ(ReadFile(ConfigPath()),
            "fetch_frequency: 10\njobhandler: python_venv\nrunnerid: r-1\ntoken: abc\n");
}

// The configuration is loaded before the argument count is checked, so its
// record comes first; nothing is written.
TEST_F(SettingsCommandTest, ArgumentCountErrorFollowsTheConfigRecord) {
  const RunResult r = Run({"set-jobhandler", "docker", "python_venv"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "accepts 1 arg(s), received 2\n");
  EXPECT_EQ(MaskTimestamps(r.err), UsingRecord() + "Error: accepts 1 arg(s), received 2\n" +
                                       LeafUsage("set-jobhandler") + "\n");
  EXPECT_EQ(ReadFile(ConfigPath()), kOriginal);
}

TEST(SettingsCommandNoFile, NothingIsCreatedWithoutConfigFile) {
  TempDir home;
  RunResult r = RunBrindle(home, {"set-fetch-frequency", "10"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Fetch frequency set to 10 seconds\n");
  EXPECT_EQ(r.err, "");

  r = RunBrindle(home, {"set-jobhandler", "docker"});
  EXPECT_EQ(r.status, 0);
  // This command reports through the log, so even its failure to save leaves stdout empty and the
  // status at 0.
  EXPECT_EQ(r.out, "");
  // The error is quoted as an attribute value, around the path it quotes itself.
  EXPECT_EQ(MaskTimestamps(r.err), "TS ERROR Error saving config error=" +
                                       Quoted("Config File \"config\" Not Found in " +
                                              Quoted("[" + home.Join(".brindle") + "]")) +
                                       "\n");
  // The directory has to exist for this check, because is_empty throws on a missing path. The hook
  // made it, and neither command put a file into it.
  EXPECT_TRUE(fs::is_empty(home.Join(".brindle")));
}

TEST(SettingsCommandNoFile, ConfigFlagNamingNewFileCreatesIt) {
  TempDir home;
  const std::string path = home.Join("new.yaml");
  // A file named by --config need not exist yet. It is created on saving, whereas the search in
  // the home directory ends in an error when it finds none.
  const RunResult r = RunBrindle(home, {"set-jobhandler", "docker", "--config", path});
  EXPECT_EQ(r.status, 0);
  // There was no file to load at the start, so the record about the configuration file is missing
  // here.
  EXPECT_EQ(MaskTimestamps(r.err), "TS INFO Job handler set successfully jobHandler=docker\n");
  EXPECT_EQ(ReadFile(path), "jobhandler: docker\n");
}

}  // namespace
}  // namespace brindle::testing

/*
 * Exercises ConfigStore from finding a file to writing it back. A store is given either
 * directories to search or one named file; ReadInConfig loads it, lookups combine the layers, and
 * the write calls put the merged settings on disk. Values given to set win over environment
 * variables, which win over the file. Keys are compared without regard to case, and dots lead into
 * nested maps. The tests use fresh scratch directories and compare whole files and exact messages,
 * so the output format is fixed here too.
 */
#include "config/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config_test_util.h"
#include "support/run_binary.h"

namespace brindle {
namespace {

using testing::ModeOf;
using testing::ReadFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteFile;

// A store searching a fresh directory, as initConfig sets it up, with the
// program's environment variables cleared for the test.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    // SERVER_URL is listed beside SERVER-URL because either one can supply the server-url key.
    for (const char* name : {"SERVER-URL", "SERVER_URL", "TOKEN", "RUNNERID", "FETCH_FREQUENCY",
                             "JOBHANDLER", "PYTHONEXECUTABLE"}) {
      // Each guard sits behind a pointer, so the vector can grow without copying or moving a guard
      // that is holding a change.
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
  }

  // The type set here decides how a found file is decoded, whatever its extension, and also lets a
  // file called just "config" be found. AutomaticEnv must be called before variables count.
  void SearchDir() {
    store_.AddConfigPath(dir_.path());
    store_.SetConfigType("yaml");
    store_.AutomaticEnv();
  }
  void NamedFile(const std::string& path) {
    store_.SetConfigFile(path);
    store_.AutomaticEnv();
  }
  std::string NotFound() const {
    // The directories are shown as one bracketed, quoted list; this fixture has a single entry.
    return "Config File \"config\" Not Found in " + testing::Quoted("[" + dir_.path() + "]");
  }

  TempDir dir_;
  ConfigStore store_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Follows a first run: reading finds nothing, lookups give empty values, a plain write fails, and
// the file must be created explicitly before later writes succeed.
TEST_F(StoreTest, NoFileYet) {
  SearchDir();
  EXPECT_EQ(store_.ReadInConfig().message(), NotFound());
  for (const char* key :
       {"server-url", "token", "runnerid", "fetch_frequency", "jobhandler", "pythonexecutable"}) {
    EXPECT_EQ(store_.getString(key), "");
    EXPECT_EQ(store_.getInt(key), 0);
  }
  store_.set("token", "t");
  // writeSettings looks for an existing file and does not make one in a searched directory, so it
  // fails with the same message as the read.
  EXPECT_EQ(store_.writeSettings().message(), NotFound());
  EXPECT_FALSE(std::filesystem::exists(dir_.Join("config.yaml")));

  EXPECT_TRUE(store_.createSettingsFile().ok());
  EXPECT_EQ(ReadFile(dir_.Join("config.yaml")), "token: t\n");
#ifndef _WIN32  // no mode bits there
  EXPECT_EQ(ModeOf(dir_.Join("config.yaml")), 0600);
#endif
  EXPECT_EQ(store_.settingsFileInUse(), "");  // unchanged; the next write finds it
  // Creating refuses to replace a file that is already there.
  EXPECT_EQ(store_.createSettingsFile().message(),
            "Config File " + testing::Quoted(dir_.Join("config.yaml")) + " Already Exists");
  store_.set("token", "u");
  // This write searches again, finds the file created above and from then on counts it as the one
  // in use.
  EXPECT_TRUE(store_.writeSettings().ok());
  EXPECT_EQ(store_.settingsFileInUse(), dir_.Join("config.yaml"));
  EXPECT_EQ(ReadFile(dir_.Join("config.yaml")), "token: u\n");
}

// Within a directory the extensions are tried in a fixed order, not alphabetically or by age. The
// rows show json ahead of yaml, yaml ahead of yml, toml ahead of ini, tfvars ahead of dotenv and
// env, and the bare name "config" after ini. The bare name counts only when a type is set, since
// nothing else says how to decode it. A directory with a matching name is passed over.
TEST_F(StoreTest, SearchOrder) {
  struct Case {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    bool typed;
    std::string want;  // empty: nothing found
  };
  const std::vector<Case> cases = {
      {{"config.yaml", "config.json"}, {}, true, "config.json"},
      {{"config.ini", "config.toml"}, {}, true, "config.toml"},
      {{"config.yml", "config.yaml"}, {}, true, "config.yaml"},
      {{"config.env", "config.dotenv", "config.tfvars"}, {}, true, "config.tfvars"},
      {{"config", "config.ini"}, {}, true, "config.ini"},
      {{"config"}, {}, true, "config"},
      {{"config"}, {}, false, ""},
      {{"config.yaml"}, {"config.json"}, true, "config.yaml"},
      {{}, {"config.yaml", "config"}, true, ""},
#ifdef _WIN32  // file names ignore case there: config.YAML is config.yaml
      {{"config.YAML", "brindle.yaml"}, {}, true, "config.yaml"},
#else
      {{"config.YAML", "brindle.yaml"}, {}, true, ""},
#endif
  };
  for (const Case& c : cases) {
    TempDir dir;
    // The files are empty so that decoding cannot fail and only the choice of file is tested.
    for (const std::string& f : c.files) WriteFile(dir.Join(f), "");
    for (const std::string& d : c.dirs) std::filesystem::create_directory(dir.Join(d));
    ConfigStore store;
    store.AddConfigPath(dir.path());
    if (c.typed) store.SetConfigType("yaml");
    const Error e = store.ReadInConfig();
    if (c.want.empty()) {
      EXPECT_EQ(e.message(),
                "Config File \"config\" Not Found in " + testing::Quoted("[" + dir.path() + "]"))
          << c.files.size();
      // A failed search leaves no file in use.
      EXPECT_EQ(store.settingsFileInUse(), "");
    } else {
      EXPECT_TRUE(e.ok()) << c.want << ": " << e.message();
      EXPECT_EQ(store.settingsFileInUse(), dir.Join(c.want));
    }
  }
}

// The first path reduces to the second although "sub" does not exist, so cleaning works on the
// text and not on the disk. After that the two are duplicates and are listed once. The order in
// which directories were added is kept.
TEST_F(StoreTest, SearchDirectoriesAreCleanedAndListed) {
  TempDir other;
  store_.AddConfigPath(dir_.path() + "/./sub/../");
  store_.AddConfigPath(dir_.path());
  store_.AddConfigPath(other.path() + "/");
  store_.SetConfigType("yaml");
  EXPECT_EQ(store_.ReadInConfig().message(),
            "Config File \"config\" Not Found in " +
                testing::Quoted("[" + dir_.path() + " " + other.path() + "]"));
  WriteFile(other.Join("config.yaml"), "token: second\n");
  // The failed search above is not remembered: the store looks again and goes on to the second
  // directory when the first has no file.
  EXPECT_TRUE(store_.ReadInConfig().ok());
  EXPECT_EQ(store_.getString("token"), "second");
}

// JSON can be decoded as YAML, so the "yaml" type set by SearchDir still reads this file. The
// write follows the extension instead and yields JSON, with keys in lower case and sorted. The
// losing config.yaml is left alone.
TEST_F(StoreTest, JsonFoundFirstIsReadAsYamlAndWrittenAsJson) {
  WriteFile(dir_.Join("config.json"), "{\"Token\": \"abc\", \"fetch_frequency\": 5}\n");
  WriteFile(dir_.Join("config.yaml"), "token: other\n");
  SearchDir();
  ASSERT_TRUE(store_.ReadInConfig().ok());
  EXPECT_EQ(store_.getString("token"), "abc");
  store_.set("jobhandler", "docker");
  ASSERT_TRUE(store_.writeSettings().ok());
  EXPECT_EQ(
      ReadFile(dir_.Join("config.json")),
      "{\n  \"fetch_frequency\": 5,\n  \"jobhandler\": \"docker\",\n  \"token\": \"abc\"\n}\n");
  EXPECT_EQ(ReadFile(dir_.Join("config.yaml")), "token: other\n");
}

TEST_F(StoreTest, EnvironmentOverridesFileAndSetOverridesEnvironment) {
  WriteFile(dir_.Join("config.yaml"), "fetch_frequency: 10\n");
  SearchDir();
  ASSERT_TRUE(store_.ReadInConfig().ok());
  EXPECT_EQ(store_.getInt("fetch_frequency"), 10);
  {
    ScopedEnv env("FETCH_FREQUENCY", "30");
    EXPECT_EQ(store_.getInt("fetch_frequency"), 30);  // read at every lookup
    EXPECT_EQ(store_.getInt("Fetch_Frequency"), 30);
    store_.set("FETCH_FREQUENCY", std::int64_t{15});
    // The value from set wins while the variable still holds 30.
    EXPECT_EQ(store_.getInt("fetch_frequency"), 15);
  }
  ScopedEnv empty("FETCH_FREQUENCY", "");
  // A new store is needed because the 15 set above would hide both the variable and the file in
  // store_.
  ConfigStore fresh;
  fresh.AddConfigPath(dir_.path());
  fresh.SetConfigType("yaml");
  fresh.AutomaticEnv();
  ASSERT_TRUE(fresh.ReadInConfig().ok());
  EXPECT_EQ(fresh.getInt("fetch_frequency"), 10);  // an empty variable does not count
}

// A unit's Environment= and a shell's export cannot name SERVER-URL: SERVER_URL
// stands in for it, and the spelling with "-" wins when both are set.
TEST_F(StoreTest, ServerUrlAlsoComesFromTheNameWithAnUnderscore) {
  WriteFile(dir_.Join("config.yaml"), "server-url: http://file\n");
  SearchDir();
  ASSERT_TRUE(store_.ReadInConfig().ok());
  struct Case {
    std::optional<std::string> hyphen, underscore;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, "http://file"},
      {std::nullopt, "http://underscore", "http://underscore"},
      {"http://hyphen", "http://underscore", "http://hyphen"},
      {"", "http://underscore", "http://underscore"},
  };
  // The last row shows that an empty SERVER-URL counts as unset and lets SERVER_URL through.
  for (const Case& c : cases) {
    ScopedEnv hyphen("SERVER-URL", c.hyphen);
    ScopedEnv underscore("SERVER_URL", c.underscore);
    EXPECT_EQ(store_.getString("server-url"), c.want) << c.want;
  }
  // Both spellings are reported once the key has been used, since either may hold the value.
  EXPECT_EQ(store_.EnvOverrideNames(), (std::vector<std::string>{"SERVER-URL", "SERVER_URL"}))
      << "a job gets neither";
  // A key without "-" has a single variable.
  EXPECT_EQ(EnvVariablesFor("fetch_frequency"), std::vector<std::string>{"FETCH_FREQUENCY"});
}

// Until AutomaticEnv is called the variable has no effect at all, even on a store with no other
// source.
TEST_F(StoreTest, EnvironmentIgnoredUntilSwitchedOn) {
  ScopedEnv env("TOKEN", "from-env");
  ConfigStore store;
  EXPECT_EQ(store.getString("token"), "");
  store.AutomaticEnv();
  EXPECT_EQ(store.getString("TOKEN"), "from-env");
}

// A write covers the keys that the file or set supplies, each with its effective value. The token
// is in the file, so the variable's value replaces it on disk. RUNNERID is only in the environment
// and stays out of the file.
TEST_F(StoreTest, EnvironmentValueIsWrittenOnlyForKeysInALayer) {
  ScopedEnv env("TOKEN", "from-env");
  ScopedEnv runner("RUNNERID", "env-runner");
  WriteFile(dir_.Join("config.yaml"), "token: from-file\n");
  SearchDir();
  ASSERT_TRUE(store_.ReadInConfig().ok());
  ASSERT_TRUE(store_.writeSettings().ok());
  EXPECT_EQ(ReadFile(dir_.Join("config.yaml")), "token: from-env\n");

  WriteFile(dir_.Join("config.yaml"), "jobhandler: docker\n");
  ConfigStore without;
  without.AddConfigPath(dir_.path());
  without.SetConfigType("yaml");
  without.AutomaticEnv();
  ASSERT_TRUE(without.ReadInConfig().ok());
  // Looking a value up does not add its key to what gets written, as the unchanged file below
  // shows.
  EXPECT_EQ(without.getString("token"), "from-env");
  ASSERT_TRUE(without.writeSettings().ok());
  EXPECT_EQ(ReadFile(dir_.Join("config.yaml")), "jobhandler: docker\n");
}

// What a job's processes must not get: the override of every key the program
// reads or sets, whether or not a file holds it, and nothing a file merely holds.
TEST_F(StoreTest, OverrideNamesAreTheKeysTheProgramUses) {
  WriteFile(dir_.Join("config.yaml"), "token: t\npath: x\nnested:\n  key: 1\n");
  SearchDir();
  ASSERT_TRUE(store_.ReadInConfig().ok());
  // Loading a file does not count as using its keys. Otherwise the "path" entry above would put
  // PATH on the list and a job would lose it.
  EXPECT_EQ(store_.EnvOverrideNames(), std::vector<std::string>{});
  store_.getString("Token");
  store_.getString("venv_template");  // in no file
  store_.getString("token");
  store_.set("pythonexecutable", "python3");
  // The names come out sorted, and "Token" and "token" count as one key.
  EXPECT_EQ(store_.EnvOverrideNames(),
            (std::vector<std::string>{"PYTHONEXECUTABLE", "TOKEN", "VENV_TEMPLATE"}));
}

// getInt cuts fractions toward zero, so -2.9 gives -2. It returns 0 for NaN, for values beyond 64
// bits such as 1e21 and for words. Booleans give 1 and 0, and quoted numbers are parsed as text.
// Null, lists, maps and absent keys read as empty text and 0. A dotted path goes down nested maps
// in any letter case, but gives nothing if it continues past a plain value. A key that itself
// contains a dot, such as "dotted.key", is found as well.
TEST_F(StoreTest, LookupConversions) {
  WriteFile(dir_.Join("config.yaml"),
            "int: 42\n"
            "float: 2.5\n"
            "trunc: 2.9\n"
            "neg: -2.9\n"
            "huge: 1e21\n"
            "nan: .nan\n"
            "yes: true\n"
            "no: false\n"
            "quoted: \"10\"\n"
            "quotedfloat: \"10.0\"\n"
            "word: ten\n"
            "nothing: null\n"
            "list: [1, 2]\n"
            "nested:\n"
            "    Deep:\n"
            "        Key: v\n"
            "dotted.key: d\n");
  SearchDir();
  ASSERT_TRUE(store_.ReadInConfig().ok());
  struct Case {
    std::string key, text;
    std::int64_t number;
  };
  const std::vector<Case> cases = {
      {"int", "42", 42},
      {"float", "2.5", 2},
      {"trunc", "2.9", 2},
      {"neg", "-2.9", -2},
      {"huge", "1000000000000000000000", 0},
      {"nan", "nan", 0},
      {"yes", "true", 1},
      {"no", "false", 0},
      {"quoted", "10", 10},
      {"quotedfloat", "10.0", 10},
      {"word", "ten", 0},
      {"nothing", "", 0},
      {"absent", "", 0},
      {"list", "", 0},
      {"nested", "", 0},
      {"NESTED.deep.KEY", "v", 0},
      {"nested.deep.key.more", "", 0},
      {"dotted.key", "d", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(store_.getString(c.key), c.text) << c.key;
    EXPECT_EQ(store_.getInt(c.key), c.number) << c.key;
  }
}

// Only keys are lowered; a value such as "Two" keeps its case, and keys the program does not know
// are written back too.
TEST_F(StoreTest, MixedCaseKeysAreStoredLowerAndUnknownKeysSurviveWrites) {
  WriteFile(dir_.Join("config.yaml"),
            "Token: abc\n"
            "Extra10: [1, Two]\n"
            "Extra9:\n"
            "  Inner: \"010\"\n"
            "  Flag: yes\n");
  SearchDir();
  ASSERT_TRUE(store_.ReadInConfig().ok());
  EXPECT_EQ(store_.getString("TOKEN"), "abc");
  store_.set("JobHandler", "docker");
  // The dotted key adds an entry inside the existing map and keeps its neighbours.
  store_.set("Extra9.Added", std::int64_t{1});
  ASSERT_TRUE(store_.writeSettings().ok());
  // "yes" and "010" are text and are written in quotes, so that a reader that takes them for a
  // boolean or an octal number does not change them. Keys are sorted by number value, which puts
  // extra9 before extra10.
  EXPECT_EQ(ReadFile(dir_.Join("config.yaml")),
            "extra9:\n"
            "    added: 1\n"
            "    flag: \"yes\"\n"
            "    inner: \"010\"\n"
            "extra10:\n"
            "    - 1\n"
            "    - Two\n"
            "jobhandler: docker\n"
            "token: abc\n");
}

// Clearing a key with set keeps it in the file with an empty value instead of removing it, and
// leaves the other settings as they were.
TEST_F(StoreTest, FileAfterUnregister) {
  WriteFile(dir_.Join("config.yaml"),
            "fetch_frequency: 10\n"
            "jobhandler: python_venv\n"
            "pythonexecutable: C:\\Python312\\python.exe\n"
            "runnerid: 0b8d5c4e-2a8f-4b53-9c1e-6f1d2e3a4b5c\n"
            "server-url: http://localhost:8080\n"
            "token: secret\n");
  SearchDir();
  ASSERT_TRUE(store_.ReadInConfig().ok());
  for (const char* key : {"server-url", "token", "runnerid"}) store_.set(key, "");
  ASSERT_TRUE(store_.saveConfig().ok());
  // A second write right after the first must give the same file.
  ASSERT_TRUE(store_.writeSettings().ok());
  EXPECT_EQ(ReadFile(dir_.Join("config.yaml")),
            "fetch_frequency: 10\n"
            "jobhandler: python_venv\n"
            "pythonexecutable: C:\\Python312\\python.exe\n"
            "runnerid: \"\"\n"
            "server-url: \"\"\n"
            "token: \"\"\n");
  // The file is read by a new store to show that the empty values and the backslashes in the
  // Windows path survive the round trip.
  ConfigStore again;
  again.AddConfigPath(dir_.path());
  again.SetConfigType("yaml");
  ASSERT_TRUE(again.ReadInConfig().ok());
  EXPECT_EQ(again.getString("token"), "");
  EXPECT_EQ(again.getString("pythonexecutable"), "C:\\Python312\\python.exe");
}

TEST_F(StoreTest, FileModes) {
#ifdef _WIN32
  GTEST_SKIP() << "mode bits and the umask are POSIX notions";
#endif
  // With this mask an ordinary new file would be 0644, so the 0600 seen below must come from the
  // store itself.
  const testing::ScopedUmask mask(022);
  SearchDir();
  store_.set("token", "t");
  ASSERT_TRUE(store_.saveConfig().ok());  // no file yet: created
  EXPECT_EQ(ModeOf(dir_.Join("config.yaml")), 0600);

  const std::string named = dir_.Join("named.yaml");
  ConfigStore store;
  store.SetConfigFile(named);
  store.set("token", "t");
  ASSERT_TRUE(store.writeSettings().ok());
  // A file named with SetConfigFile is created by writeSettings directly, unlike one in a searched
  // directory, and it is just as private.
  EXPECT_EQ(ModeOf(named), 0600);

  const std::string existing = dir_.Join("existing.yaml");
  WriteFile(existing, "token: old\n");
  ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
  ConfigStore keep;
  keep.SetConfigFile(existing);
  ASSERT_TRUE(keep.ReadInConfig().ok());
  keep.set("token", "new");
  ASSERT_TRUE(keep.saveConfig().ok());
  // An existing file keeps the mode its owner gave it, even though its content is replaced.
  EXPECT_EQ(ModeOf(existing), 0644);
  EXPECT_EQ(ReadFile(existing), "token: new\n");
}

// With a named file the type comes from the extension, and it must be in lower case. The type is
// checked before the file is opened: these files do not exist, yet an unsupported type is what
// gets reported. A missing file of a known type fails to read but is created by the write, though
// a missing parent directory is not.
TEST_F(StoreTest, NamedFileFailures) {
#ifdef _WIN32
  GTEST_SKIP() << "its expected errors are the POSIX system texts (Windows words them otherwise)";
#endif
  struct Case {
    std::string name;
    std::string read_error;   // empty: read succeeds
    std::string write_error;  // empty: write succeeds
  };
  const std::string d = dir_.path();
  const std::vector<Case> cases = {
      {"CONFIG.YAML", "Unsupported Config Type \"YAML\"", "Unsupported Config Type \"YAML\""},
      {"config", "Unsupported Config Type \"\"",
       "config type could not be determined for " + d + "/config"},
      {"config.xml", "Unsupported Config Type \"xml\"", "Unsupported Config Type \"xml\""},
      {"config.yaml", "open " + d + "/config.yaml: No such file or directory", ""},
      {"missing/config.yaml", "open " + d + "/missing/config.yaml: No such file or directory",
       "open " + d + "/missing/config.yaml: No such file or directory"},
  };
  for (const Case& c : cases) {
    ConfigStore store;
    const std::string path = dir_.Join(c.name);
    store.SetConfigFile(path);
    store.set("token", "t");
    EXPECT_EQ(store.ReadInConfig().message(), c.read_error) << c.name;
    // The named file stays in use even when it cannot be read.
    EXPECT_EQ(store.settingsFileInUse(), path);
    EXPECT_EQ(store.writeSettings().message(), c.write_error) << c.name;
    EXPECT_EQ(std::filesystem::exists(path), c.write_error.empty()) << c.name;
    // Takes away the file that the "config.yaml" row has just written; in the other rows there is
    // nothing to remove, which is no error.
    std::filesystem::remove(path);
    // With the file gone and no search directory added, saveConfig has no place to create one.
    EXPECT_EQ(store.saveConfig().message(), "missing configuration for 'configPath'") << c.name;
  }
}

TEST_F(StoreTest, UndecodableFileStaysInUseAndReadsEmpty) {
  WriteFile(dir_.Join("config.yaml"), "token: [unclosed\n");
  SearchDir();
  const Error e = store_.ReadInConfig();
  // Only the prefix is compared, because the rest of the message is the parser's own wording.
  EXPECT_EQ(e.message().rfind("While parsing config: ", 0), 0u) << e.message();
  EXPECT_EQ(store_.settingsFileInUse(), dir_.Join("config.yaml"));
  // Nothing from a file that fails to decode is kept, not even the key before the error.
  EXPECT_EQ(store_.getString("token"), "");
}

TEST_F(StoreTest, EmptyFileIsAnEmptyConfiguration) {
  WriteFile(dir_.Join("config.yaml"), "");
  SearchDir();
  EXPECT_TRUE(store_.ReadInConfig().ok());
  EXPECT_EQ(store_.getString("token"), "");
}

// Writes with one store and reads with another, so nothing can be carried over in memory. The
// dotted key checks that a nested setting survives in each format. The number is checked through
// getInt, which also accepts formats that give it back as text.
TEST_F(StoreTest, EveryFormatByNameKeepsItsSettings) {
  for (const char* ext : {"yaml", "yml", "json", "toml", "properties", "props", "prop", "hcl",
                          "tfvars", "dotenv", "env", "ini"}) {
    const std::string path = dir_.Join(std::string("settings.") + ext);
    ConfigStore writer;
    writer.SetConfigFile(path);
    writer.set("token", "abc");
    writer.set("fetch_frequency", std::int64_t{10});
    writer.set("plugins.docker.host", "tcp://x");
    ASSERT_TRUE(writer.writeSettings().ok()) << ext;
    ConfigStore reader;
    reader.SetConfigFile(path);
    ASSERT_TRUE(reader.ReadInConfig().ok()) << ext << ":\n" << ReadFile(path);
    EXPECT_EQ(reader.getString("token"), "abc") << ext;
    EXPECT_EQ(reader.getInt("fetch_frequency"), 10) << ext;
    EXPECT_EQ(reader.getString("plugins.docker.host"), "tcp://x") << ext;
  }
}

// Reset drops the file's values, those given to set, the file in use and the search directories.
// The last line shows the loss of the directories: without one there is no place to create a file.
TEST_F(StoreTest, ResetForgetsEverything) {
  WriteFile(dir_.Join("config.yaml"), "token: abc\n");
  SearchDir();
  ASSERT_TRUE(store_.ReadInConfig().ok());
  store_.set("jobhandler", "docker");
  store_.Reset();
  EXPECT_EQ(store_.getString("token"), "");
  EXPECT_EQ(store_.getString("jobhandler"), "");
  EXPECT_EQ(store_.settingsFileInUse(), "");
  EXPECT_EQ(store_.createSettingsFile().message(), "missing configuration for 'configPath'");
}

}  // namespace
}  // namespace brindle

// The configuration store: the single process-wide holder of the runner's settings.
//
// Three layers answer a lookup, first hit wins: values `set` in this run, then the
// environment variable named after the key in upper case (when set and not empty;
// see EnvVariablesFor), then the mapping read from the configuration file. Keys are compared
// without regard to case and kept in lower case. Writes go back to the file in the format its name
// says (yaml, json, toml, properties, hcl, dotenv, ini and their aliases).
//
// Threads: no lock around the settings. All writes happen on the main flow before
// the runner starts its tasks; afterwards concurrent tasks only read, which is
// safe. The record of the keys looked up has a lock of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"
#include "util/error.h"

namespace brindle {

class ConfigStore {
 public:
  ConfigStore();
  ~ConfigStore();

  // Setup, used by initConfig.
  void SetConfigFile(std::string path);        // the file in use, fixed from now on
  void AddConfigPath(const std::string& dir);  // made absolute and cleaned; no duplicates
  void SetConfigType(std::string type);
  void AutomaticEnv();  // switch the environment override on
  // Reads the file in use (searching first when none is set). Failures change nothing.
  Error ReadInConfig();

  std::string getString(std::string_view key) const;
  // The value as the first layer that has it holds it: typed as the file gave
  // it (a null when the file names the key without a value), or the text of
  // the environment variable. Absent: nullopt.
  std::optional<config::Value> Get(std::string_view key) const;
  std::int64_t getInt(std::string_view key) const;
  void set(std::string_view key, std::string value);
  void set(std::string_view key, std::int64_t value);
  std::string settingsFileInUse() const;
  // The environment variables that override a setting the program uses: the
  // upper-cased name of every key looked up or set in this run, sorted. Processes
  // that run job code get none of them.
  std::vector<std::string> EnvOverrideNames() const;

  Error writeSettings();
  Error createSettingsFile();
  Error saveConfig();

  // For tests: forget everything, as at program start.
  void Reset();
  // For tests: `key` as if the settings file held `value`.
  void SetForTesting(std::string_view key, config::Value value);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The process-wide store.
ConfigStore& Config();

// The environment variables that override `key`, the one that wins first: the
// key in upper case, then, for a key holding "-", the same name with "_" in its
// place ("SERVER-URL", then "SERVER_URL"), since neither a service manager's
// Environment= nor a POSIX shell can set a name with "-".
std::vector<std::string> EnvVariablesFor(std::string_view key);

}  // namespace brindle

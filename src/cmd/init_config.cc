#include <cstdlib>
#include <optional>

#include "cmd/commands.h"
#include "config/settings.h"
#include "config/store.h"
#include "platform/home.h"
#include "platform/private_file.h"
#include "util/console.h"

namespace brindle::cmd {

void initConfig(Invocation& invocation) {
  ConfigStore& store = invocation.runtime.settings();
  if (!invocation.cfgFile.empty()) {
    store.SetConfigFile(invocation.cfgFile);
  } else {
    Result<std::string> home = platform::UserHomeDir();
    if (!home.ok()) {
      console::Println(home.error().message());
      std::exit(1);
    }
    std::string dir = home.value();
#ifdef _WIN32
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
#else
    if (dir.back() != '/') dir += '/';
#endif
    dir += ".brindle";
    if (Error e = platform::MakeDirs(dir)) {
      console::Err("Failed to create config directory", {{"Error", e}});
      std::exit(1);
    }
    store.AddConfigPath(dir);
    store.SetConfigType("yaml");
  }
  store.AutomaticEnv();
  // A missing or unreadable file is normal before registration: stay silent.
  const bool read = !store.ReadInConfig();
  // The records take the operator's form from the first one on; start-runner
  // refuses a value of another form.
  if (const std::optional<config::Value> format = store.Get(settings::kConsoleFormat)) {
    if (Result<console::Format> parsed = settings::ParseConsoleFormat(*format); parsed.ok())
      console::SetFormat(parsed.value());
  }
  if (read) console::Info("Using config file:", {{"Config", store.settingsFileInUse()}});
}

}  // namespace brindle::cmd

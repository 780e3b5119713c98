// Helpers for the server-link tests: console capture and a clean configuration
// store, both restored when the scope ends so tests do not depend on run order.
#pragma once

#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "config/store.h"
#include "util/console.h"

namespace brindle::testing {

// Collects what the console writer would print, per stream.
class ConsoleCapture {
 public:
  ConsoleCapture() {
    console::SetSinkForTesting([this](int stream, std::string_view text) {
      std::lock_guard<std::mutex> lock(mu_);
      (stream == 1 ? out_ : err_).append(text);
    });
  }
  ~ConsoleCapture() { console::SetSinkForTesting(nullptr); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  std::string out() const {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  std::string err() const {
    std::lock_guard<std::mutex> lock(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  std::string out_, err_;
};

// Empties the process-wide store on entry and exit. With a directory, the store
// searches it for config.yaml, as initConfig sets it up for the home directory.
class ConfigScope {
 public:
  explicit ConfigScope(const std::string& dir = "") {
    Config().Reset();
    if (!dir.empty()) {
      Config().AddConfigPath(dir);
      Config().SetConfigType("yaml");
    }
  }
  ~ConfigScope() { Config().Reset(); }
  ConfigScope(const ConfigScope&) = delete;
  ConfigScope& operator=(const ConfigScope&) = delete;
};

}  // namespace brindle::testing

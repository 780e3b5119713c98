// Helpers for the server-link tests: console capture, restored when the scope
// ends so tests do not depend on run order, and a settings store of the test's own.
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

// A settings store of the test's own. With a directory, the store searches it
// for config.yaml, as initConfig sets the program's store up for the home directory.
struct TestConfig : ConfigStore {
  explicit TestConfig(const std::string& dir = "") {
    if (!dir.empty()) {
      AddConfigPath(dir);
      SetConfigType("yaml");
    }
  }
};

}  // namespace brindle::testing

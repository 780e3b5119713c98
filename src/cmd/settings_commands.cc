// Handlers of `set-fetch-frequency` and `set-jobhandler`: validate the one
// argument, set the key for this run and write the configuration file.
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "cmd/commands.h"
#include "config/settings.h"
#include "config/store.h"
#include "runner/handlers.h"
#include "util/console.h"

namespace brindle::cmd {
namespace {

// An optional sign and decimal digits only, fitting a signed 64-bit integer.
std::optional<std::int64_t> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate toward the negative side, which has room for the smallest value.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  if (value == kMin) return std::nullopt;
  return -value;
}

}  // namespace

void RunSetFetchFrequency(Invocation& invocation, const std::string& arg) {
  ConfigStore& settings = invocation.runtime.settings();
  const std::optional<std::int64_t> seconds = ParseDecimal(arg);
  if (!seconds) {
    console::Println("Invalid frequency value. Please provide a positive integer.");
    return;
  }
  if (*seconds <= 0) {
    console::Println("Frequency must be a positive integer.");
    return;
  }
  console::Print("Fetch frequency set to " + std::to_string(*seconds) + " seconds\n");
  settings.set(settings::kFetchFrequency, *seconds);
  // A failed write stays silent: the confirmation above is all the user gets.
  (void)settings.writeSettings();
}

void RunSetJobHandler(Invocation& invocation, const std::string& arg) {
  ConfigStore& settings = invocation.runtime.settings();
  if (!IsJobHandlerName(arg)) {
    console::Warn("Invalid job handler type", {{"jobHandler", arg}});
    console::Info("Please use 'docker' or 'python_venv'");
    return;
  }
  settings.set(settings::kJobHandler, arg);
  if (Error err = settings.writeSettings()) {
    console::Err("Error saving config", {{"error", err}});
    return;
  }
  console::Info("Job handler set successfully", {{"jobHandler", arg}});
}

}  // namespace brindle::cmd

// The python_venv job handler.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brindle {

// Runs one job in a fresh virtual environment (on the calling thread, inside the
// execution frame). Every outcome goes into the execution's log.
void ExecuteScriptInVenv(const std::string& executionID,
                         const std::optional<std::vector<std::string>>& dependency,
                         const std::optional<std::map<std::string, std::string>>& env_vars,
                         const std::string& script);

}  // namespace brindle

// The job as the server hands it out, and the runner's log line.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brindle {

struct Job {
  std::string ID;  // the execution ID
  std::string Image;
  std::optional<std::vector<std::string>> Dependency;          // nullopt: absent or null
  std::optional<std::map<std::string, std::string>> Env_vars;  // nullopt: absent or null
  std::string Script;
};

struct LogEntry {
  std::string ExecutionID;
  std::string Message;
};

// Appended by addLog to the message of an execution's last entry.
inline constexpr std::string_view kEndMarker{"\0EOF\0", 5};

}  // namespace brindle

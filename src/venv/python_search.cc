/*
 * Asks the given search for the candidate names in turn, stopping at the first hit; empty text
 * makes StartVenvHandler give up.
 */
#include "venv/python_search.h"

#include "platform/exec_search.h"

namespace brindle {

std::string FindPythonExecutable(
    const std::function<std::optional<std::string>(const std::string&)>& lookPath) {
  for (std::string_view name : possibleExecutables) {
    if (auto path = lookPath(std::string(name))) return *path;
  }
  return "";
}

std::string FindPythonExecutable() { return FindPythonExecutable(platform::LookPath); }

}  // namespace brindle

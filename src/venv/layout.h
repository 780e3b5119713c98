// Where a venv job's files live: the project directory named after the execution
// ID and the paths inside it, in the host's layout ("Scripts\pip.exe" on Windows,
// "bin/pip" elsewhere), and which IDs may name a project directory at all.
//
// Threads: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace brindle {

// The templates' folder name under the base directory: no job may use it as its
// project directory, whose removal would delete every template.
inline constexpr std::string_view kVenvTemplatesDirName = ".brindle-venv-templates";
// Where ended jobs' project directories wait to be removed (venv/remover.h).
inline constexpr std::string_view kRemovedDirName = ".brindle-removed";

// Paths inside a project directory.
struct VenvLayout {
  std::string venvPath;
  std::string pipPath;
  std::string pythonPath;
  std::string scriptPath;
};
VenvLayout MakeVenvLayout(const std::string& projectDir, bool windows);

// An ID that can name a directory of its own: not empty, not beginning with "."
// (no hidden folder of the working directory, such as a home's ".ssh" or the venv
// templates' folder, can be named), and free of "/", NUL and, on Windows, "\".
bool IsUsableExecutionID(std::string_view id, bool windows);

}  // namespace brindle

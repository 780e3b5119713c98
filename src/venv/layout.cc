/*
 * Builds a venv job's paths as plain text, without touching the disk, and screens IDs by their
 * characters alone.
 */
#include "venv/layout.h"

#include <initializer_list>

namespace brindle {
namespace {

std::string JoinPath(const std::string& dir, std::initializer_list<const char*> parts,
                     bool windows) {
  std::string out = dir;
  const char sep = windows ? '\\' : '/';
  for (const char* part : parts) {
    // An empty dir gets no separator, so "" yields ".venv" rather than a path at the root, and
    // "jobs/" gains no second slash.
    if (!out.empty() && out.back() != sep) out.push_back(sep);
    out += part;
  }
  return out;
}

}  // namespace

VenvLayout MakeVenvLayout(const std::string& projectDir, bool windows) {
  VenvLayout layout;
  layout.venvPath = JoinPath(projectDir, {".venv"}, windows);
  layout.scriptPath = JoinPath(projectDir, {"script.py"}, windows);
  layout.pipPath = windows ? JoinPath(layout.venvPath, {"Scripts", "pip.exe"}, true)
                           : JoinPath(layout.venvPath, {"bin", "pip"}, false);
  layout.pythonPath = windows ? JoinPath(layout.venvPath, {"Scripts", "python.exe"}, true)
                              : JoinPath(layout.venvPath, {"bin", "python"}, false);
  return layout;
}

bool IsUsableExecutionID(std::string_view id, bool windows) {
  // The leading-dot test also refuses "." and "..", which would otherwise name the base directory
  // itself or its parent.
  if (id.empty() || id.front() == '.') return false;
  if (id.find('/') != std::string_view::npos || id.find('\0') != std::string_view::npos)
    return false;
  if (windows && id.find('\\') != std::string_view::npos) return false;
  return true;
}

}  // namespace brindle

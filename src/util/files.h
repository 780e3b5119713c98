// Small whole-file helpers shared by the settings store and the venv templates.
#pragma once

#include <filesystem>
#include <string>

#include "util/error.h"

namespace brindle {

// The file's bytes as they are; the error names the path and the system's reason.
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

}  // namespace brindle

// File-system writes of the settings store that depend on the host: directories
// made with a fixed mode, and settings files created readable and writable by their
// owner only (set at creation, never loosened by a later chmod).
//
// Threads: safe from any thread; two writers of one path race as the OS lets them.
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace brindle::platform {

// Creates `path` and every missing parent (mode 0755 on POSIX); nothing to do
// when it exists as a directory. Errors read "mkdir PATH: reason".
Error MakeDirs(const std::string& path);

// Writes `content` to `path` and flushes it to disk. A missing file is created
// owner-only; with `exclusive` an existing file is an error, otherwise it is
// truncated and keeps its permissions. Errors read "open PATH: reason" and so on.
Error WritePrivateFile(const std::string& path, std::string_view content, bool exclusive);

}  // namespace brindle::platform

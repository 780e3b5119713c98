// The form of every failed system call the platform layer reports.
#pragma once

#include <string_view>

#include "util/error.h"

namespace brindle::platform {

// "op path: why" ("mkdir /srv/x: Permission denied").
Error PathError(std::string_view op, std::string_view path, std::string_view why);

#ifndef _WIN32
// PathError with the system's text for errno value `err`.
Error PathErrno(std::string_view op, std::string_view path, int err);
#endif

}  // namespace brindle::platform

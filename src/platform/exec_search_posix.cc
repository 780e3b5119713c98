/*
 * Runs the POSIX search over the real environment and file system.
 */
#include <sys/stat.h>

#include <cstdlib>

#include "platform/exec_search.h"

namespace brindle::platform {

std::optional<std::string> LookPath(const std::string& name) {
  auto env = [](const std::string& key) -> std::optional<std::string> {
    const char* v = std::getenv(key.c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  auto executable = [](const std::string& path) {
    struct stat st;
    // stat follows links, so a link to a program counts. Directories often carry execute bits,
    // hence the regular-file test; one execute bit for anybody is enough.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
  return LookPathPosix(name, env, executable);
}

}  // namespace brindle::platform

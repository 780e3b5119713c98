// Executable search on the search path. The Windows rules (PATHEXT suffixes,
// names with a dot, the current-directory check, quoted PATH entries, absolute
// directories only) and the POSIX rules are pure functions over an environment
// getter and a file probe, so every host's tests can run both against a fake tree.
// `LookPath` is the running host's search.
//
// Threads: all functions are reentrant; LookPath reads the process environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::platform {

using EnvGetter = std::function<std::optional<std::string>(const std::string& name)>;

struct WindowsFileProbe {
  // The path exists and is not a directory.
  std::function<bool(const std::string& path)> isFile;
  // Both paths name the same file.
  std::function<bool(const std::string& a, const std::string& b)> sameFile;
};

// PATH split at ";" outside double quotes, quotes removed, empty entries dropped.
std::vector<std::string> SplitWindowsPathList(std::string_view path);
// A drive-letter path with a root ("C:\x") or a network share ("\\host\share").
bool IsAbsWindowsPath(std::string_view path);
// Joins with one backslash and tidies separators, "." and "..".
std::string JoinWindowsPath(std::string_view dir, std::string_view file);
// Lower-cased PATHEXT items with a leading "."; the classic four when unset or empty.
std::vector<std::string> WindowsExeSuffixes(const EnvGetter& env);

// The full path of `name` by the Windows rules, or nullopt when it counts as not found.
std::optional<std::string> LookPathWindows(const std::string& name, const EnvGetter& env,
                                           const std::string& currentDir,
                                           const WindowsFileProbe& probe);

// The POSIX search: the first executable regular file named `name` in an absolute
// directory of PATH (relative entries are passed over).
std::optional<std::string> LookPathPosix(
    const std::string& name, const EnvGetter& env,
    const std::function<bool(const std::string&)>& isExecutableFile);

// The running host's search, over its real environment and file system.
std::optional<std::string> LookPath(const std::string& name);

}  // namespace brindle::platform

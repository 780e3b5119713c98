/*
 * Turns a program name into a path by walking PATH, by Windows rules or by POSIX rules, and
 * reaches the host only through the callbacks passed in. LookPathWindows splits the list, joins
 * each directory with the name and tries the suffixes in turn, using the helpers above it. Its
 * first hit on PATH settles the search, even when the outcome is "not found"; LookPathPosix
 * returns its first hit as it is.
 */
#include "platform/exec_search.h"

#include <cctype>

#include "util/strings.h"

namespace brindle::platform {
namespace {

bool IsSlash(char c) { return c == '\\' || c == '/'; }

// Length of the volume part: "C:" or "\\host\share".
std::size_t VolumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) return 2;
  // In "\\host\share\x" host_end is 6 and share_end 12, so the volume is the first 12 characters.
  // The dot test keeps out device paths that start with "\\.\".
  if (p.size() >= 5 && IsSlash(p[0]) && IsSlash(p[1]) && !IsSlash(p[2]) && p[2] != '.') {
    std::size_t host_end = 2;
    while (host_end < p.size() && !IsSlash(p[host_end])) ++host_end;
    // A host without a share, as in "\\host\", is no volume.
    if (host_end + 1 >= p.size() || IsSlash(p[host_end + 1])) return 0;
    std::size_t share_end = host_end + 1;
    while (share_end < p.size() && !IsSlash(p[share_end])) ++share_end;
    return share_end;
  }
  return 0;
}

bool IsUnc(std::string_view p) { return VolumeLength(p) > 2; }

}  // namespace

std::vector<std::string> SplitWindowsPathList(std::string_view path) {
  std::vector<std::string> out;
  std::string current;
  bool quoted = false;
  for (char c : path) {
    // Quotes toggle anywhere in an entry, so "C:\a;b";C:\c gives C:\a;b and C:\c. Without a
    // closing quote the rest of the list is one entry.
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      if (!current.empty()) out.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

bool IsAbsWindowsPath(std::string_view path) {
  const std::size_t vol = VolumeLength(path);
  if (vol == 0) return false;
  if (IsUnc(path)) return true;
  // "C:x" is relative to the current directory of that drive, so a slash must follow the volume.
  return path.size() > vol && IsSlash(path[vol]);
}

// Works on the text alone and does not ask the file system: "C:\a\..\b/" and "x.exe" give
// "C:\b\x.exe".
std::string JoinWindowsPath(std::string_view dir, std::string_view file) {
  std::string joined(dir);
  if (!joined.empty() && !file.empty()) joined += "\\";
  joined += file;
  if (joined.empty()) return joined;

  const std::size_t vol = VolumeLength(joined);
  std::string volume = joined.substr(0, vol);
  for (char& c : volume)
    if (c == '/') c = '\\';
  std::string_view rest(joined);
  rest.remove_prefix(vol);
  const bool rooted = !rest.empty() && IsSlash(rest[0]);

  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSlash(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !IsSlash(rest[j])) ++j;
    std::string_view part = rest.substr(i, j - i);
    i = j;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the name before it but not another "..", so the relative "..\..\x" stays
      // whole.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;  // nothing above the root
    }
    parts.push_back(part);
  }
  std::string out = volume;
  if (rooted) out += "\\";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "\\";
    out += parts[k];
  }
  // Reached when a relative path cancels out completely, such as "a\..".
  if (out.empty()) return ".";
  return out;
}

std::vector<std::string> WindowsExeSuffixes(const EnvGetter& env) {
  std::vector<std::string> exts;
  if (auto value = env("PATHEXT"); value && !value->empty()) {
    std::string lowered = AsciiLower(*value);
    std::size_t start = 0;
    while (start <= lowered.size()) {
      std::size_t end = lowered.find(';', start);
      if (end == std::string::npos) end = lowered.size();
      std::string item = lowered.substr(start, end - start);
      if (!item.empty()) exts.push_back(item[0] == '.' ? item : "." + item);
      start = end + 1;
    }
  }
  // A PATHEXT of nothing but semicolons ends up here too.
  if (exts.empty()) exts = {".com", ".exe", ".bat", ".cmd"};
  return exts;
}

std::optional<std::string> LookPathWindows(const std::string& name, const EnvGetter& env,
                                           const std::string& currentDir,
                                           const WindowsFileProbe& probe) {
  const std::vector<std::string> exts = WindowsExeSuffixes(env);
  // The first candidate of F that exists and is not a directory.
  auto match = [&](const std::string& file) -> std::optional<std::string> {
    // The exact name is tried only when it holds a dot: a file called just "tool" is no hit, while
    // "tool.exe" is tried as it stands before any suffix is added.
    if (name.find('.') != std::string::npos && probe.isFile(file)) return file;
    for (const std::string& ext : exts) {
      if (probe.isFile(file + ext)) return file + ext;
    }
    return std::nullopt;
  };

  std::optional<std::string> in_current;
  // Setting the variable to any value, even an empty one, turns the current-directory check off.
  if (!env("NoDefaultCurrentDirectoryInExePath"))
    in_current = match(JoinWindowsPath(currentDir, name));

  for (const std::string& dir : SplitWindowsPathList(env("PATH").value_or(""))) {
    auto found = match(JoinWindowsPath(dir, name));
    if (!found) continue;
    // A same-named program in the current directory makes the name ambiguous.
    if (in_current && !probe.sameFile(*in_current, *found)) return std::nullopt;
    // A hit through a relative entry such as "." ends the search; later directories are not tried.
    if (!IsAbsWindowsPath(*found)) return std::nullopt;
    return found;
  }
  return std::nullopt;
}

std::optional<std::string> LookPathPosix(
    const std::string& name, const EnvGetter& env,
    const std::function<bool(const std::string&)>& isExecutableFile) {
  const std::string path = env("PATH").value_or("");
  std::size_t start = 0;
  while (!path.empty() && start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir[0] != '/') continue;  // never run what lies in the current directory
    // Avoids a doubled slash: "/usr/bin/" and "git" give "/usr/bin/git".
    std::string candidate =
        dir.back() == '/' ? dir + name : std::string(dir).append("/").append(name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace brindle::platform

/*
 * Plans the sandbox's layout from the runner's own places, then proves it by running real commands
 * in it. Paths are resolved first, so that duplicates and nesting are judged on real locations.
 * Two probes follow, /bin/true and then the Python interpreter, which tells a host that cannot
 * make the sandbox from an interpreter that is hidden or broken inside it.
 */
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/exec_search.h"
#include "platform/process.h"
#include "platform/sandbox.h"

namespace brindle::platform {
namespace fs = std::filesystem;

namespace {

// A folder the sandbox can replace: an existing directory, never the root itself.
std::string Hideable(const std::string& path) {
  // An empty result means "do not hide": for an empty path, one that cannot be resolved, one that
  // is no directory, and the root, whose replacement would leave nothing to run.
  if (path.empty()) return "";
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec || real == real.root_path() || !fs::is_directory(real, ec)) return "";
  return real.lexically_normal().string();
}

// Strictly inside, by whole path components: "/run/a" is within "/run", but "/runner" and "/run"
// itself are not.
bool Within(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}

// The first line of a program's output, for an error message.
std::string FirstLine(const std::string& text) {
  // Output that starts with a line break has an empty first line; the whole text is then returned.
  std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? text : line;
}

}  // namespace

Result<SandboxLayout> PrepareSandbox(const SandboxPlaces& places, const std::string& python) {
  SandboxLayout layout;
  const std::optional<std::string> bwrap = LookPath("bwrap");
  if (!bwrap) {
    return Error(
        "venv_sandbox is on, but bubblewrap (bwrap) is not installed or not on PATH: install "
        "the bubblewrap package (apt-get install bubblewrap), or turn venv_sandbox off");
  }
  layout.bwrap = *bwrap;
  // The places often coincide, for example when the runner works in its home; each real directory
  // is listed once.
  for (const std::string& dir : {places.home, places.working_dir, places.base_dir}) {
    const std::string hidden = Hideable(dir);
    if (!hidden.empty() && std::find(layout.hidden_dirs.begin(), layout.hidden_dirs.end(),
                                     hidden) == layout.hidden_dirs.end())
      layout.hidden_dirs.push_back(hidden);
  }
  // Parents first: a folder inside another is made inside the other's empty one.
  std::sort(layout.hidden_dirs.begin(), layout.hidden_dirs.end(),
            [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  std::error_code ec;
  if (!places.settings_file.empty()) {
    const fs::path settings = fs::weakly_canonical(fs::absolute(places.settings_file, ec), ec);
    const std::string file = settings.lexically_normal().string();
    // A settings file inside a hidden folder has already vanished with it, so it needs no entry of
    // its own.
    const bool covered = std::any_of(layout.hidden_dirs.begin(), layout.hidden_dirs.end(),
                                     [&](const std::string& dir) { return Within(file, dir); });
    if (!ec && !covered && fs::is_regular_file(settings, ec)) layout.hidden_files.push_back(file);
  }
  // Name resolution keeps working where /etc/resolv.conf points into /run.
  const fs::path resolv = fs::canonical("/etc/resolv.conf", ec);
  // The folder is shown, not just the file: for /run/x/resolv.conf, /run/x is bound again over the
  // private /run.
  if (!ec && Within(resolv.string(), "/run")) layout.shown_dirs.push_back(resolv.parent_path());

  // Probed with no writable directory, at the root and with the host's network, so a failure
  // points to the sandbox itself.
  CapturedRun probe = RunCombined({.argv = SandboxCommand(layout, "", "/", true, {"/bin/true"})});
  if (probe.error) {
    return Error(
        "venv_sandbox is on, but bubblewrap cannot make its sandbox here (" +
        FirstLine(probe.output.empty() ? probe.error.message() : probe.output) +
        "): unprivileged user namespaces must be allowed (sysctl user.max_user_namespaces above "
        "0, and kernel.unprivileged_userns_clone=1 where the kernel has that switch), and a "
        "service unit must not forbid them (no RestrictNamespaces=; its system call filter "
        "must allow @mount and unshare)");
  }
  // Importing nothing, "pass" only shows that the interpreter starts with the hidden folders in
  // place.
  probe = RunCombined({.argv = SandboxCommand(layout, "", "/", true, {python, "-c", "pass"})});
  if (probe.error) {
    return Error("venv_sandbox is on, but the Python interpreter " + python +
                 " does not run in the sandbox (" +
                 FirstLine(probe.output.empty() ? probe.error.message() : probe.output) +
                 "): the sandbox hides the runner's home and working directory, so the "
                 "interpreter must be installed elsewhere (Debian's /usr/bin/python3)");
  }
  return layout;
}

}  // namespace brindle::platform

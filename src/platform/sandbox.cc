/*
 * Builds the bubblewrap command line as an argument list and runs nothing itself. Bubblewrap
 * applies its mount options in order, so later ones cover earlier ones: the read-only root comes
 * first, then the private folders, and the writable directory last.
 */
#include "platform/sandbox.h"

namespace brindle::platform {

std::vector<std::string> SandboxCommand(const SandboxLayout& layout, const std::string& writable,
                                        const std::string& working_dir, bool network,
                                        const std::vector<std::string>& argv) {
  std::vector<std::string> cmd = {layout.bwrap,     "--die-with-parent",   "--new-session",
                                  "--unshare-user", "--unshare-pid",       "--unshare-ipc",
                                  "--unshare-uts",  "--unshare-cgroup-try"};
  if (!network) cmd.push_back("--unshare-net");
  // Run as root, bubblewrap keeps its capabilities unless told: with them the job
  // could remount the read-only view.
  cmd.insert(cmd.end(), {"--cap-drop", "ALL", "--ro-bind", "/", "/", "--dev", "/dev", "--proc",
                         "/proc", "--tmpfs", "/tmp", "--tmpfs", "/run"});
  for (const std::string& dir : layout.shown_dirs)
    cmd.insert(cmd.end(), {"--ro-bind-try", dir, dir});
  for (const std::string& dir : layout.hidden_dirs) cmd.insert(cmd.end(), {"--tmpfs", dir});
  for (const std::string& file : layout.hidden_files)
    cmd.insert(cmd.end(), {"--ro-bind", "/dev/null", file});
  // Must follow the hidden folders: a project directory inside a hidden base folder would
  // otherwise be buried under the empty one.
  if (!writable.empty()) cmd.insert(cmd.end(), {"--bind", writable, writable});
  // The "--" ends bubblewrap's own options, so an argument in argv that starts with a dash reaches
  // the program.
  cmd.insert(cmd.end(), {"--chdir", working_dir, "--"});
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
}

}  // namespace brindle::platform

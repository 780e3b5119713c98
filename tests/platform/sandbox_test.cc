// The sandbox's command line: what it hides, what it shows, in the order the
// mounts must be made, and the network taken away only when asked.
#include "platform/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace brindle::platform {
namespace {

using Strings = std::vector<std::string>;

// Where `part` begins in `cmd`, or -1.
long Find(const Strings& cmd, const Strings& part) {
  auto it = std::search(cmd.begin(), cmd.end(), part.begin(), part.end());
  return it == cmd.end() ? -1 : static_cast<long>(it - cmd.begin());
}

TEST(SandboxCommandTest, HidesTheRunnerAndShowsTheProjectDirectoryLast) {
  const SandboxLayout layout{.bwrap = "/usr/bin/bwrap",
                             .hidden_dirs = {"/srv/runner", "/srv/runner/work"},
                             .hidden_files = {"/etc/brindle.yaml"},
                             .shown_dirs = {"/run/systemd/resolve"}};
  struct Case {
    const char* what;
    bool network;
    std::string writable;
  } cases[] = {
      {"a job's step with the host's network", true, "/srv/runner/work/exec-1"},
      {"a job's script without network", false, "/srv/runner/work/exec-1"},
      {"the start-up check, with nothing writable", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Strings argv = {"/usr/bin/python3", "script.py", "--", "x y"};
    const Strings cmd =
        SandboxCommand(layout, c.writable, c.writable.empty() ? "/" : c.writable, c.network, argv);
    EXPECT_EQ(cmd.front(), "/usr/bin/bwrap");
    for (const char* flag : {"--die-with-parent", "--new-session", "--unshare-user",
                             "--unshare-pid", "--unshare-ipc", "--unshare-uts"})
      EXPECT_GE(Find(cmd, {flag}), 0) << flag;
    EXPECT_EQ(Find(cmd, {"--unshare-net"}) >= 0, !c.network);
    EXPECT_GE(Find(cmd, {"--cap-drop", "ALL"}), 0) << "no capability, even for root";
    // The host read-only first, then the private places over it, then what is
    // shown again, and the writable project directory after every folder that
    // hides its parent.
    const long root = Find(cmd, {"--ro-bind", "/", "/"});
    const long proc = Find(cmd, {"--proc", "/proc"});
    const long tmp = Find(cmd, {"--tmpfs", "/tmp"});
    const long run = Find(cmd, {"--tmpfs", "/run"});
    const long resolve =
        Find(cmd, {"--ro-bind-try", "/run/systemd/resolve", "/run/systemd/resolve"});
    const long home = Find(cmd, {"--tmpfs", "/srv/runner"});
    const long work = Find(cmd, {"--tmpfs", "/srv/runner/work"});
    const long settings = Find(cmd, {"--ro-bind", "/dev/null", "/etc/brindle.yaml"});
    EXPECT_GT(root, 0);
    EXPECT_TRUE(root < proc && root < tmp && tmp < run && run < resolve && root < home &&
                home < work && root < settings);
    const long project = Find(cmd, {"--bind", c.writable, c.writable});
    if (c.writable.empty()) {
      EXPECT_EQ(Find(cmd, {"--bind"}), -1);
    } else {
      EXPECT_GT(project, work);
    }
    EXPECT_GE(Find(cmd, {"--chdir", c.writable.empty() ? "/" : c.writable, "--"}), 0);
    // The program and its arguments come last, untouched.
    EXPECT_TRUE(std::equal(argv.begin(), argv.end(), cmd.end() - 4));
    EXPECT_EQ(cmd[cmd.size() - 5], "--");
  }
}

}  // namespace
}  // namespace brindle::platform

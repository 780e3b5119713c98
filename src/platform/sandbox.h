// The sandbox every process of a venv job runs in when venv_sandbox is on, built
// on unprivileged user namespaces with Debian's bubblewrap (bwrap), the tool
// desktop application sandboxes use: smaller and better reviewed than namespace
// code of our own would be.
//
// Inside: the host's file system read-only; the job's project directory
// read-write; a private /tmp and /run, and /dev with only the harmless devices;
// the runner's home (so the job's home is an empty private folder), its working
// directory and the project base folder (the venv templates in it) replaced by
// empty private folders, the settings file by an empty file; a user, PID, IPC,
// UTS and cgroup namespace of its own with every capability dropped, a new
// session (no terminal to push input into), and death with its parent (the
// program's keeper). Its /proc shows its own processes only. The network is the
// host's, or none (a network namespace with loopback only) once the job asks
// for that.
//
// Each program of a job gets a sandbox of its own: the venv creation and pip see
// the host's network, and the script, started after CloseNetwork, can get none.
// Ending the sandbox's first process ends its PID namespace, and so every process
// in it at once.
//
// Threads: pure functions, and a preparation run once at start.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace brindle::platform {

struct SandboxLayout {
  std::string bwrap;  // the program's path
  // Each replaced by an empty private folder, parents before what lies in them.
  std::vector<std::string> hidden_dirs;
  // Each replaced by an empty file.
  std::vector<std::string> hidden_files;
  // Folders inside a hidden one shown again, read-only (where /etc/resolv.conf
  // points into /run).
  std::vector<std::string> shown_dirs;
};

// The command that runs `argv` in the sandbox: `writable` (empty: none) read-write
// at its own path, `working_dir` the program's working directory inside, with or
// without the host's network. Pure.
std::vector<std::string> SandboxCommand(const SandboxLayout& layout, const std::string& writable,
                                        const std::string& working_dir, bool network,
                                        const std::vector<std::string>& argv);

// What the sandbox must hide of the runner.
struct SandboxPlaces {
  std::string home;           // the runner's home
  std::string working_dir;    // the runner's working directory
  std::string base_dir;       // where project directories are made
  std::string settings_file;  // the settings file in use
};

// Finds bubblewrap, plans what to hide, and checks that the sandbox works here
// and that `python` runs in it. The error is start-runner's: what is missing and
// how to enable it. Windows: not available.
Result<SandboxLayout> PrepareSandbox(const SandboxPlaces& places, const std::string& python);

}  // namespace brindle::platform

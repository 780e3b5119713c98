// The keeper of one job process: a small process the runner forks, which starts
// the program as its own child and stays between the two, so that nothing of a
// job outlives the runner whatever ends the runner, and nothing outlives the
// job's time limit while the runner cannot act on it.
//
// Why a process of its own. Without a PID namespace (the sandbox's) nothing in
// the kernel ties a job's processes to the runner: the parent-death signal
// reaches a direct child only (and fires when the thread that started it ends,
// not the process); a cgroup per job needs a delegation this kind of host does
// not give; and the runner itself cannot clean up after its own SIGKILL, nor
// keep a deadline while it is stopped (SIGSTOP from a job of the same user). So
// each program of a job starts below a keeper that:
//  - is the child subreaper of everything below it, so a double fork or a
//    setsid daemon stays in its tree rather than going to init;
//  - watches the runner through a pidfd (polling its parent PID where pidfds are
//    missing) and, once the runner is gone, kills its whole tree;
//  - kills its whole tree at the job's backstop deadline, should the runner not
//    have ended the job by then (it is stopped, or starved);
//  - reports the program's wait status to the runner over a pipe, then stays
//    until its tree is empty, so leftovers of the program are still held
//    (the runner ends them at the job's end, see JobProcesses);
//  - ignores the termination signals a terminal or the runner sends a process
//    group, so only SIGKILL ends it before its tree; the program is given the
//    parent-death signal SIGKILL, so a killed keeper takes the program along.
//
// The keeper is forked from a multithreaded runner and never execs: everything
// it does after the fork is a direct system call on memory prepared before it
// (no allocation, no locks, no standard I/O), so no lock another thread held at
// the fork can stop it. It keeps the runner's non-dumpable flag (fork preserves
// it), so a job cannot read the runner's memory through it either.
//
// Threads: LaunchKept may run on many threads at once; ReadKeptStatus on the
// thread that owns the status descriptor.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "platform/fd_posix.h"
#include "util/error.h"

namespace brindle::platform {

struct KeeperLaunch {
  const char* program = nullptr;  // a path
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* working_dir = nullptr;  // null: the runner's
  int stdio[3] = {-1, -1, -1};        // become the program's 0, 1 and 2; each above 2
  int null_fd = -1;                   // the null device, the keeper's own 0-2; above 2
  bool new_process_group = false;
  // The backstop: the keeper kills its tree once the steady clock passes it.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct KeptProcess {
  pid_t keeper = -1;
  Fd status;  // the keeper's reports; see ReadKeptStatus
};

// Forks the keeper, which starts the program. Returns once the program runs (its
// exec succeeded) or has failed to start ("exec PROGRAM: reason"; the keeper is
// then reaped).
Result<KeptProcess> LaunchKept(const KeeperLaunch& launch);

// Waits for the program's wait status (as waitpid gives it). Nothing when the
// keeper ended without reporting one (it was killed).
std::optional<int> ReadKeptStatus(int status_fd);

}  // namespace brindle::platform

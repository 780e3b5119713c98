// Everything from the fork on runs in a copy of a multithreaded process: only
// direct system calls and code that touches no lock, allocator or global state
// (see keeper_posix.h). The /proc parsing is written out here for that reason.
#include "platform/keeper_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace brindle::platform {
namespace {

enum Kind : std::int32_t { kStarted = 1, kExecFailed = 2, kExited = 3 };
struct Message {
  std::int32_t kind;
  std::int32_t value;
};

// Rounds of SIGKILL over the keeper's tree: a process forking while it is being
// killed leaves children, which the next round finds.
constexpr int kKillRounds = 50;
// Without a pidfd the runner's end is noticed by polling the parent PID.
constexpr int kParentPollMs = 200;
// The largest PID a Linux kernel hands out (PID_MAX_LIMIT on 64-bit hosts).
constexpr std::size_t kPidLimit = 4u << 20;

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The bytes read before the end (or an error).
std::size_t ReadAll(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, p + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

void Send(int fd, Kind kind, std::int32_t value) {
  if (fd < 0) return;
  const Message m{kind, value};
  WriteAll(fd, &m, sizeof m);  // a runner that is gone does not read it
}

// Closes every descriptor from 3 up except the `keep` ones (sorted, each above 2).
void CloseAllBut(const int* keep, int count) {
  unsigned from = 3;
  for (int i = 0; i < count; ++i) {
    const auto fd = static_cast<unsigned>(keep[i]);
    if (fd > from) ::syscall(SYS_close_range, from, fd - 1, 0);
    if (fd + 1 > from) from = fd + 1;
  }
  ::syscall(SYS_close_range, from, ~0u, 0);
}

void SortSmall(int* v, int count) {
  for (int i = 1; i < count; ++i) {
    for (int j = i; j > 0 && v[j - 1] > v[j]; --j) {
      const int t = v[j];
      v[j] = v[j - 1];
      v[j - 1] = t;
    }
  }
}

std::int64_t NowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The state letter and parent PID of /proc/PID/stat; false when unreadable.
bool ReadStat(const char* pid, char& state, long& ppid) {
  char path[64] = "/proc/";
  std::size_t len = 6;
  for (const char* c = pid; *c && len < sizeof path - 6; ++c) path[len++] = *c;
  std::memcpy(path + len, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[512];
  const std::size_t n = ReadAll(fd, buf, sizeof buf - 1);
  ::close(fd);
  buf[n] = '\0';
  // The command name may hold anything; the fields follow its last ')'.
  const char* p = nullptr;
  for (std::size_t i = n; i > 0; --i) {
    if (buf[i - 1] == ')') {
      p = buf + i;
      break;
    }
  }
  if (p == nullptr || p[0] != ' ' || p[1] == '\0' || p[2] != ' ') return false;
  state = p[1];
  p += 3;
  long value = 0;
  bool digits = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    digits = true;
  }
  ppid = value;
  return digits;
}

struct Dirent64 {
  std::uint64_t d_ino;
  std::int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

long ParsePid(const char* name) {
  long v = 0;
  if (*name == '\0') return -1;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9') return -1;
    v = v * 10 + (*name - '0');
    if (v >= static_cast<long>(kPidLimit)) return -1;
  }
  return v;
}

// Calls `visit(pid, name, state, ppid)` for every process in /proc.
template <typename Visit>
void ForEachProcess(Visit visit) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[8192];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const Dirent64*>(buf + off);
      off += d->d_reclen;
      const long pid = ParsePid(d->d_name);
      if (pid <= 0) continue;
      char state = 0;
      long ppid = 0;
      if (ReadStat(d->d_name, state, ppid)) visit(pid, state, ppid);
    }
  }
  ::close(dir);
}

// The keeper's tree, as a bitmap over PIDs (mapped once, so nothing allocates).
struct Tree {
  unsigned char* bits = nullptr;
  bool Has(long pid) const { return (bits[pid >> 3] >> (pid & 7)) & 1; }
  void Add(long pid) { bits[pid >> 3] |= static_cast<unsigned char>(1u << (pid & 7)); }
};

// Kills every live process below this one with SIGKILL, in rounds, and reaps
// what it can; `reap` is called between rounds.
template <typename Reap>
void KillTree(Tree& tree, pid_t program, Reap reap) {
  if (tree.bits == nullptr) {
    ::kill(program, SIGKILL);  // no room for the tree: its root at least
    reap();
    return;
  }
  const long self = ::getpid();
  for (int round = 0; round < kKillRounds; ++round) {
    std::memset(tree.bits, 0, kPidLimit / 8);
    tree.Add(self);
    // Parents usually have the lower PID, so one pass mostly suffices.
    for (bool grew = true; grew;) {
      grew = false;
      ForEachProcess([&](long pid, char, long ppid) {
        if (ppid > 0 && ppid < static_cast<long>(kPidLimit) && !tree.Has(pid) && tree.Has(ppid)) {
          tree.Add(pid);
          grew = true;
        }
      });
    }
    int live = 0;
    ForEachProcess([&](long pid, char state, long) {
      if (pid == self || !tree.Has(pid) || state == 'Z' || state == 'X') return;
      ::kill(static_cast<pid_t>(pid), SIGKILL);
      ++live;
    });
    reap();
    if (live == 0) return;
    const timespec pause{0, 10'000'000};
    ::nanosleep(&pause, nullptr);
    reap();
  }
}

[[noreturn]] void RunProgram(const KeeperLaunch& l, int exec_error) {
  // The program dies with its keeper; a keeper already gone means a runner that
  // has ended the job.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  for (int i = 0; i < 3; ++i) {
    if (::dup2(l.stdio[i], i) < 0) {
      const int err = errno;
      WriteAll(exec_error, &err, sizeof err);
      ::_exit(127);
    }
  }
  int keep[1] = {exec_error};
  CloseAllBut(keep, 1);
  if (l.new_process_group) ::setpgid(0, 0);
  if (l.working_dir != nullptr && ::chdir(l.working_dir) != 0) {
    const int err = errno;
    WriteAll(exec_error, &err, sizeof err);
    ::_exit(127);
  }
  // Default handling and nothing blocked, whatever the keeper or the runner set.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(l.program, l.argv, l.envp);
  const int err = errno;
  WriteAll(exec_error, &err, sizeof err);
  ::_exit(127);
}

[[noreturn]] void RunKeeper(const KeeperLaunch& l, pid_t runner, int status, bool has_deadline,
                            std::int64_t deadline_ns) {
  // Its own 0-2 on the null device: it must hold none of the runner's streams
  // (a pipe whose reader waits for its end) while it outlives the runner.
  for (int i = 0; i < 3; ++i) ::dup2(l.null_fd, i);
  int keep[5] = {status, l.stdio[0], l.stdio[1], l.stdio[2], l.null_fd};
  SortSmall(keep, 5);
  CloseAllBut(keep, 5);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2}) {
    ::sigaction(sig, &ignore, nullptr);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  ::sigprocmask(SIG_SETMASK, &chld, nullptr);
  const int child_events = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  int runner_fd = -1;
#ifdef SYS_pidfd_open
  runner_fd = static_cast<int>(::syscall(SYS_pidfd_open, runner, 0));
#endif
  bool runner_gone = ::getppid() != runner;

  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    Send(status, kExecFailed, errno);
    ::_exit(0);
  }
  // fork, not vfork: the keeper goes on while the program runs.
  const pid_t program = ::fork();
  if (program == 0) {
    ::close(exec_pipe[0]);
    RunProgram(l, exec_pipe[1]);
  }
  ::close(exec_pipe[1]);
  if (program < 0) {
    Send(status, kExecFailed, errno);
    ::_exit(0);
  }
  // The program's copies of its streams are its own from here.
  for (int fd : l.stdio) {
    if (fd != l.null_fd) ::close(fd);
  }
  int exec_errno = 0;
  const bool failed = ReadAll(exec_pipe[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno;
  ::close(exec_pipe[0]);
  if (failed) {
    int ignored;
    while (::waitpid(program, &ignored, 0) < 0 && errno == EINTR) {
    }
    Send(status, kExecFailed, exec_errno);
    ::_exit(0);
  }
  Send(status, kStarted, program);

  Tree tree;
  void* map =
      ::mmap(nullptr, kPidLimit / 8, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map != MAP_FAILED) tree.bits = static_cast<unsigned char*>(map);

  bool reported = false;
  // Reaps every ended child; true when none is left and the program's status went out.
  auto reap = [&] {
    for (;;) {
      int st = 0;
      const pid_t w = ::waitpid(-1, &st, WNOHANG);
      if (w > 0) {
        if (w == program && !reported) {
          Send(status, kExited, st);
          ::close(status);
          status = -1;
          reported = true;
        }
        continue;
      }
      return w < 0 && errno == ECHILD;
    }
  };
  bool deadline_done = false;
  bool runner_done = false;
  for (;;) {
    if (reap() && reported) ::_exit(0);
    if (runner_gone && !runner_done) {
      runner_done = true;
      KillTree(tree, program, reap);
      continue;
    }
    int timeout = -1;
    if (has_deadline && !deadline_done) {
      const std::int64_t left = deadline_ns - NowNs();
      if (left <= 0) {
        deadline_done = true;
        KillTree(tree, program, reap);
        continue;
      }
      const std::int64_t ms = left / 1'000'000 + 1;
      timeout = ms > 60'000 ? 60'000 : static_cast<int>(ms);
    }
    if (runner_fd < 0 || child_events < 0) {
      if (timeout < 0 || timeout > kParentPollMs) timeout = kParentPollMs;
    }
    pollfd fds[2];
    int n = 0;
    if (child_events >= 0) fds[n++] = {child_events, POLLIN, 0};
    if (runner_fd >= 0) fds[n++] = {runner_fd, POLLIN, 0};
    ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (child_events >= 0) {
      signalfd_siginfo info[8];
      while (::read(child_events, info, sizeof info) > 0) {
      }
    }
    if (runner_fd >= 0) {
      pollfd check{runner_fd, POLLIN, 0};
      if (::poll(&check, 1, 0) > 0) runner_gone = true;
    }
    if (::getppid() != runner) runner_gone = true;
  }
}

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

Result<KeptProcess> LaunchKept(const KeeperLaunch& launch) {
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0)
    return Error(std::string("exec ") + launch.program + ": pipe: " + ErrnoText(errno));
  // Above 2, like every descriptor the keeper keeps.
  if (status[1] <= 2) {
    const int moved = ::fcntl(status[1], F_DUPFD_CLOEXEC, 3);
    ::close(status[1]);
    status[1] = moved;
  }
  Fd read_end(status[0]);
  const bool has_deadline = launch.deadline.has_value();
  std::int64_t deadline_ns = 0;
  if (has_deadline) {
    // libstdc++'s steady clock is CLOCK_MONOTONIC, which the keeper reads.
    deadline_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(launch.deadline->time_since_epoch())
            .count();
  }
  const pid_t runner = ::getpid();
  const pid_t keeper = ::fork();
  if (keeper == 0) RunKeeper(launch, runner, status[1], has_deadline, deadline_ns);
  const int fork_errno = errno;
  ::close(status[1]);
  if (keeper < 0)
    return Error(std::string("exec ") + launch.program + ": fork: " + ErrnoText(fork_errno));

  Message m{};
  const bool got = ReadAll(read_end.get(), &m, sizeof m) == sizeof m;
  if (got && m.kind == kStarted) return KeptProcess{keeper, std::move(read_end)};
  int ignored;
  while (::waitpid(keeper, &ignored, 0) < 0 && errno == EINTR) {
  }
  if (got && m.kind == kExecFailed)
    return Error(std::string("exec ") + launch.program + ": " + ErrnoText(m.value));
  return Error(std::string("exec ") + launch.program + ": the keeper ended before the program ran");
}

std::optional<int> ReadKeptStatus(int status_fd) {
  Message m{};
  while (ReadAll(status_fd, &m, sizeof m) == sizeof m) {
    if (m.kind == kExited) return m.value;
  }
  return std::nullopt;
}

}  // namespace brindle::platform

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/fd_posix.h"
#include "platform/job_processes.h"
#include "util/cancellation.h"
#include "util/mutex.h"
#include "util/thread.h"

namespace brindle::platform {
namespace {

// Rounds of SIGKILL, each waiting briefly for the kernel to end the processes:
// enough for a job that forks while it is being ended; a process that cannot
// die (stuck in the kernel) is given up on after them.
constexpr int kKillRounds = 50;
constexpr int kKillRoundWaitMs = 100;

// Reads /proc/PID/stat: the fields after the command name, which may itself
// hold spaces and parentheses.
std::optional<ProcessRecord> ReadStat(long long pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  const char* close = std::strrchr(buf, ')');
  if (close == nullptr || close[1] == '\0') return std::nullopt;
  // After ") ": state, ppid, pgrp, session, tty_nr, tpgid, flags, minflt, cminflt,
  // majflt, cmajflt, utime, stime, cutime, cstime, priority, nice, num_threads,
  // itrealvalue, starttime.
  const char* p = close + 2;
  ProcessRecord record;
  record.pid = pid;
  record.zombie = *p == 'Z' || *p == 'X';
  for (int field = 0; field < 19 && p; ++field) {
    p = std::strchr(p, ' ');
    if (p) ++p;
    if (field == 0 && p) record.ppid = std::strtoll(p, nullptr, 10);
  }
  if (p == nullptr) return std::nullopt;
  record.start = std::strtoull(p, nullptr, 10);
  return record;
}

std::vector<ProcessRecord> ReadProcessTable() {
  std::vector<ProcessRecord> table;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return table;
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long long pid = std::strtoll(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (auto record = ReadStat(pid)) table.push_back(*record);
  }
  ::closedir(dir);
  return table;
}

// Now, in the unit of /proc's start times, one tick early so that a process
// started in the same tick still counts as started after it.
unsigned long long BootTicksNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  const auto hz = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  const unsigned long long ticks = static_cast<unsigned long long>(ts.tv_sec) * hz +
                                   static_cast<unsigned long long>(ts.tv_nsec) * hz / 1'000'000'000;
  return ticks > 0 ? ticks - 1 : 0;
}

// A descriptor for the process as recorded, or none when it is gone or its PID
// now names another process.
Fd OpenProcess(const ProcessRecord& p) {
#ifdef SYS_pidfd_open
  Fd fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(p.pid), 0)));
  if (!fd.valid()) return Fd();
  // The pidfd holds on to whichever process had the PID when it was opened.
  auto now = ReadStat(p.pid);
  if (!now || now->start != p.start) return Fd();
  return fd;
#else
  (void)p;
  return Fd();
#endif
}

void Signal(const ProcessRecord& p, const Fd& pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
  if (pidfd.valid()) {
    ::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0);
    return;
  }
#endif
  (void)pidfd;
  // Without pidfds: the start time checked just before; the gap is small.
  auto now = ReadStat(p.pid);
  if (now && now->start == p.start) ::kill(static_cast<pid_t>(p.pid), sig);
}

// Waits in real time until every pidfd reports its process ended (a pidfd is
// readable from then on), `wake` is readable, or `timeoutMs` passed (-1: no limit).
// True when every process ended.
bool WaitForEnd(std::vector<Fd>& fds, int wake, int timeoutMs) {
  std::vector<pollfd> polls;
  for (Fd& fd : fds) {
    if (fd.valid()) polls.push_back({fd.get(), POLLIN, 0});
  }
  const std::size_t procs = polls.size();
  if (wake >= 0) polls.push_back({wake, POLLIN, 0});
  while (procs > 0) {
    std::size_t ended = 0;
    for (std::size_t i = 0; i < procs; ++i) {
      if (polls[i].fd < 0) ++ended;
    }
    if (ended == procs) return true;
    const int n = ::poll(polls.data(), polls.size(), timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (wake >= 0 && polls.back().revents) return false;
    for (std::size_t i = 0; i < procs; ++i) {
      if (polls[i].revents) polls[i].fd = -1;  // poll skips negative descriptors
    }
  }
  return true;
}

}  // namespace

Error BecomeChildSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
    return Error(std::string("prctl: ") + std::strerror(errno));
  return Error();
}

struct JobProcesses::Impl {
  JobProcessRegistry& registry;
  const Clock& clock;
  const JobConfinement confinement;
  const unsigned long long start = BootTicksNow();
  const std::uint64_t token = registry.Enter(start);
  const long long self = ::getpid();

  Mutex mu;
  bool ended GUARDED_BY(mu) = false;  // TerminateAll has begun
  bool network GUARDED_BY(mu) = true;
  std::set<ProcessIdentity> roots GUARDED_BY(mu);  // the keepers
  std::set<ProcessIdentity> known GUARDED_BY(mu);

  Impl(JobProcessRegistry& r, const Clock& c, JobConfinement j)
      : registry(r), clock(c), confinement(std::move(j)) {}

  std::vector<ProcessRecord> Members() REQUIRES(mu) {
    std::vector<ProcessRecord> members = ClaimJobMembers(ReadProcessTable(), self, roots, known,
                                                         start, registry.EarliestOther(token));
    for (const ProcessRecord& p : members) known.insert({p.pid, p.start});
    return members;
  }

  // Reaps the runner's children among the members that have ended:
  // the keepers (their ChildProcess only reads their report) and the orphans
  // handed to the runner.
  void ReapOrphans(const std::vector<ProcessRecord>& members) REQUIRES(mu) {
    for (const ProcessRecord& p : members) {
      if (!p.zombie || p.ppid != self) continue;
      int status;
      ::waitpid(static_cast<pid_t>(p.pid), &status, WNOHANG);
    }
  }

  // Signals the live members; the pidfds of those signalled.
  std::vector<Fd> SignalAll(const std::vector<ProcessRecord>& members, int sig) REQUIRES(mu) {
    std::vector<Fd> fds;
    for (const ProcessRecord& p : members) {
      if (p.zombie) continue;
      Fd fd = OpenProcess(p);
      Signal(p, fd, sig);
      fds.push_back(std::move(fd));
    }
    return fds;
  }

  // Waits on the clock until the signalled processes ended or the
  // grace is over; the pidfds are watched on a thread of its own, joined here.
  void AwaitGrace(std::vector<Fd>& fds, Clock::Duration grace) REQUIRES(mu) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      clock.WaitFor(CancellationSignal(), grace);
      return;
    }
    Fd wake_read(p[0]), wake_write(p[1]);
    CancellationSignal ended_all;
    Result<std::thread> watcher = StartThread([&] {
      if (WaitForEnd(fds, wake_read.get(), -1)) ended_all.Raise();
    });
    clock.WaitFor(ended_all, grace);
    if (!watcher.ok()) return;
    const char byte = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_write.get(), &byte, 1);
    watcher.value().join();
  }

  void TerminateAll(Clock::Duration grace) {
    MutexLock lock(mu);
    ended = true;
    std::vector<ProcessRecord> members = Members();
    ReapOrphans(members);
    // The usual end of a job: its programs ended and took everything along.
    if (std::all_of(members.begin(), members.end(),
                    [](const ProcessRecord& p) { return p.zombie; }))
      return;
    std::vector<Fd> fds = SignalAll(members, SIGTERM);
    if (!fds.empty() && grace > Clock::Duration::zero()) AwaitGrace(fds, grace);
    for (int round = 0; round < kKillRounds; ++round) {
      members = Members();
      ReapOrphans(members);
      std::vector<ProcessRecord> keepers, others;
      for (const ProcessRecord& p : members) {
        (roots.count({p.pid, p.start}) ? keepers : others).push_back(p);
      }
      fds = SignalAll(others, SIGKILL);
      if (fds.empty()) {
        // Only keepers are left. Each reports its program's status and ends once
        // nothing is left to keep; killed before it has read that status, it would
        // report its program killed, whatever ended it.
        for (const ProcessRecord& p : keepers) {
          if (!p.zombie) fds.push_back(OpenProcess(p));
        }
        if (fds.empty() || WaitForEnd(fds, -1, kKillRoundWaitMs)) break;
        fds = SignalAll(keepers, SIGKILL);
      }
      WaitForEnd(fds, -1, kKillRoundWaitMs);
    }
  }
};

JobProcesses::JobProcesses(JobProcessRegistry& registry, const Clock& clock,
                           JobConfinement confinement)
    : impl_(std::make_unique<Impl>(registry, clock, std::move(confinement))) {}

JobProcesses::~JobProcesses() {
  impl_->TerminateAll(Clock::Duration::zero());
  impl_->registry.Leave(impl_->token);
}

Result<ChildProcess> JobProcesses::Start(const ProcessOptions& options, StartStage* failedAt) {
  MutexLock lock(impl_->mu);
  if (impl_->ended) {
    if (failedAt) *failedAt = StartStage::kSpawn;
    return Error("exec " + (options.argv.empty() ? std::string() : options.argv[0]) +
                 ": the job's processes have been ended");
  }
  ProcessOptions kept = options;
  kept.keeper = true;
  kept.keeper_deadline = impl_->confinement.deadline;
  if (const SandboxLayout* sandbox = impl_->confinement.sandbox) {
    const std::string& writable = impl_->confinement.writable;
    kept.argv = SandboxCommand(*sandbox, writable,
                               options.working_dir.empty() ? writable : options.working_dir,
                               impl_->network, options.argv);
    // The sandbox has a /tmp of its own; a folder the runner was told to use
    // for temporary files is not in it.
    kept.extra_env.emplace("TMPDIR", "/tmp");
  }
  // Under the lock: TerminateAll either sees this process as a root or comes first.
  Result<ChildProcess> child = StartProcess(kept, failedAt);
  if (child.ok()) {
    // The keeper: not reaped before this job's end reaps it, so /proc still shows it.
    if (auto record = ReadStat(child.value().pid()))
      impl_->roots.insert({record->pid, record->start});
  }
  return child;
}

void JobProcesses::TerminateAll(Clock::Duration grace) { impl_->TerminateAll(grace); }

void JobProcesses::CloseNetwork() {
  MutexLock lock(impl_->mu);
  impl_->network = false;
}

}  // namespace brindle::platform

// The processes of one job, and the register of the jobs whose processes are
// alive. A job's script may leave programs behind (a daemon that called setsid,
// a double fork); when the job is over they are ended with it, before its
// directory goes.
//
// Linux: every program a job starts runs below a keeper of its own
// (platform/keeper_posix.h), which holds the program's leftovers in its tree,
// kills that tree when the runner dies however it ends, and at the job's
// backstop deadline should the runner not have ended the job by then. The runner
// is the child subreaper of everything it starts as well (BecomeChildSubreaper,
// once per process), so a process whose keeper was killed is handed to the
// runner rather than to init, and every job process stays in the runner's tree.
// With a sandbox (platform/sandbox.h) each program runs inside a sandbox of its
// own, whose PID namespace ends with it. A job's members are the processes it started (its roots),
// everything below them, and the orphans handed to the runner that can only be
// this job's: started after this job began and while no other live job had begun
// yet. An orphan that another live job could have started as well is left to the
// live jobs, and the last of them to end ends it. Members seen once stay members, so
// an orphan that a kill hands to the runner is still known. Signals go through a
// pidfd opened for a process whose start time matches the one recorded, so a
// reused PID is never signalled.
// Windows: a job object per JobProcesses, closed with kill-on-close; every
// process started in it, and everything those start, is in it.
//
// Threads: every member of both classes is safe from any thread; TerminateAll
// may run while another thread starts or waits for the job's processes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/process.h"
#include "platform/sandbox.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/mutex.h"

namespace brindle::platform {

// Makes this process the child subreaper of its descendants (Linux; elsewhere
// nothing). Called once by the runner before its first job.
Error BecomeChildSubreaper();

// A process as /proc shows it; `start` is its start time in clock ticks since boot.
struct ProcessRecord {
  long long pid = 0;
  long long ppid = 0;
  unsigned long long start = 0;
  bool zombie = false;
};

// A process that cannot be mistaken for a later one with the same PID.
struct ProcessIdentity {
  long long pid = 0;
  unsigned long long start = 0;
  bool operator==(const ProcessIdentity&) const = default;
  friend bool operator<(const ProcessIdentity& a, const ProcessIdentity& b) {
    return std::tie(a.pid, a.start) < std::tie(b.pid, b.start);
  }
};

// The members of one job in a process table: see the file comment. `self` is the
// runner's PID, `jobStart` the tick at which the job began, `otherJobStart` the
// earliest start of the other live jobs (none: no other job is live). Pure.
std::vector<ProcessRecord> ClaimJobMembers(const std::vector<ProcessRecord>& table, long long self,
                                           const std::set<ProcessIdentity>& roots,
                                           const std::set<ProcessIdentity>& known,
                                           unsigned long long jobStart,
                                           std::optional<unsigned long long> otherJobStart);

// The live jobs of one runner, by the tick at which each began.
class JobProcessRegistry {
 public:
  // Enters a job; the token leaves it again.
  std::uint64_t Enter(unsigned long long start);
  void Leave(std::uint64_t token);
  // The earliest start among the live jobs other than `token`'s.
  std::optional<unsigned long long> EarliestOther(std::uint64_t token) const;

 private:
  mutable Mutex mu_;
  std::uint64_t last_token_ GUARDED_BY(mu_) = 0;
  std::vector<std::pair<std::uint64_t, unsigned long long>> jobs_ GUARDED_BY(mu_);
};

// How a job's processes are held beyond the runner's own watch.
struct JobConfinement {
  // Linux: the keepers end everything of the job once the steady clock passes
  // this, should the runner not have done so (it is stopped). None: no backstop.
  std::optional<std::chrono::steady_clock::time_point> deadline{};
  // Every program starts in this sandbox, with `writable` (the job's project
  // directory) read-write and its working directory inside. Null: on the host.
  const SandboxLayout* sandbox = nullptr;
  std::string writable{};
};

class JobProcesses {
 public:
  // `registry`, `clock` and the confinement's sandbox must outlive this object.
  JobProcesses(JobProcessRegistry& registry, const Clock& clock, JobConfinement confinement = {});
  // Ends what is left at once (no grace) and leaves the registry.
  ~JobProcesses();
  JobProcesses(const JobProcesses&) = delete;
  JobProcesses& operator=(const JobProcesses&) = delete;

  // StartProcess, as a process of this job; refused once TerminateAll has begun.
  Result<ChildProcess> Start(const ProcessOptions& options, StartStage* failedAt = nullptr);

  // Ends every process of the job: SIGTERM, then SIGKILL to whatever is left
  // after `grace` on the clock (or at once when all ended sooner), and reaps the
  // orphans the runner was handed and the keepers. Windows: the job object ends
  // them all at once. No process of the job starts afterwards.
  void TerminateAll(Clock::Duration grace);

  // With a sandbox: the programs started from now on get no network (a network
  // namespace of their own with nothing but loopback). Without one nothing.
  void CloseNetwork();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindle::platform

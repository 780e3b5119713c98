#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "platform/job_processes.h"
#include "util/mutex.h"

namespace brindle::platform {

Error BecomeChildSubreaper() { return Error(); }

struct JobProcesses::Impl {
  JobProcessRegistry& registry;
  std::uint64_t token;
  Mutex mu;
  HANDLE job GUARDED_BY(mu) = nullptr;  // closed (ending every process in it) by TerminateAll
  bool ended GUARDED_BY(mu) = false;

  explicit Impl(JobProcessRegistry& r) : registry(r), token(r.Enter(0)) {
    job = CreateJobObjectW(nullptr, nullptr);
    if (job) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }
  }

  void TerminateAll() {
    MutexLock lock(mu);
    ended = true;
    if (!job) return;
    // Windows has no request to end that a console-less process would see, so
    // the grace does not apply: the job's processes end at once.
    TerminateJobObject(job, 1);
    CloseHandle(job);
    job = nullptr;
  }
};

// The job object already ends every process of the job with the runner: its
// last handle closes when the runner ends, however it ends. There is no sandbox
// here (start-runner refuses venv_sandbox on this host).
JobProcesses::JobProcesses(JobProcessRegistry& registry, const Clock&, JobConfinement)
    : impl_(std::make_unique<Impl>(registry)) {}

JobProcesses::~JobProcesses() {
  impl_->TerminateAll();
  impl_->registry.Leave(impl_->token);
}

Result<ChildProcess> JobProcesses::Start(const ProcessOptions& options, StartStage* failedAt) {
  MutexLock lock(impl_->mu);
  if (impl_->ended) {
    if (failedAt) *failedAt = StartStage::kSpawn;
    return Error("exec " + (options.argv.empty() ? std::string() : options.argv[0]) +
                 ": the job's processes have been ended");
  }
  if (!impl_->job) return StartProcess(options, failedAt);
  ProcessOptions in_job = options;
  in_job.win32_job = reinterpret_cast<std::intptr_t>(impl_->job);
  return StartProcess(in_job, failedAt);
}

void JobProcesses::TerminateAll(Clock::Duration) { impl_->TerminateAll(); }

void JobProcesses::CloseNetwork() {}

}  // namespace brindle::platform

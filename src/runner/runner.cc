#include "runner/runner.h"

#include "job/secrets.h"
#include "platform/memory.h"
#include "runner/outcomes.h"
#include "util/console.h"

namespace brindle {
namespace {

std::optional<ExecutionSet::TimeLimit> JobLimit(std::chrono::seconds timeout) {
  if (timeout.count() <= 0) return std::nullopt;
  return ExecutionSet::TimeLimit{
      timeout, std::string(job::kTimedOutReason) + console::FormatDuration(timeout)};
}

}  // namespace

void RunJob(Runtime& runtime, job::JobHandler& handler, const Job& job,
            job::ExecutionCancel& cancel, job::OutcomeObserver* outcomes,
            const job::OutputRules& rules) {
  OutputShaping shaping;
  shaping.rules = rules;
  std::optional<job::SecretMatcher> matcher;
  if (!rules.mask_patterns.empty() && job.Env_vars) {
    job::Secrets secrets = job::CollectSecrets(rules.mask_patterns, *job.Env_vars);
    if (!secrets.forms.empty()) {
      matcher.emplace(secrets.forms);
      shaping.matcher = &*matcher;
    }
    shaping.too_short = std::move(secrets.too_short);
  }
  RunInExecutionFrame(
      job.ID, cancel, runtime.frameDeps(outcomes),
      [&](job::ExecutionLog& log) {
        job::ExecutionContext context{job.ID, log, cancel, runtime.clock(), runtime.limits()};
        handler.Run(job, context);
      },
      shaping);
}

Result<Job> ServerJobSource::FetchJob(const CancellationSignal& stop) {
  Result<Job> fetched = runtime_.jobServer().FetchJob(runner_id_, server_url_, &stop);
  // A fetch abandoned by the stop is no result of the server's.
  if (!stop.Raised()) {
    runtime_.metrics().FetchDone(FetchResultOf(fetched),
                                 fetched.ok() ? "" : fetched.error().message());
  }
  return fetched;
}

Runner::Runner(Runtime& runtime, JobSource& source, job::JobHandler& handler, RunnerOptions options)
    : runtime_(runtime),
      source_(source),
      handler_(handler),
      options_(std::move(options)),
      job_limit_(JobLimit(options_.job_timeout)) {}

Error Runner::Dispatch(Job job) {
  service::Metrics& metrics = runtime_.metrics();
  // The execution's thread may outlive this call (the runtime joins it): it
  // holds the job, and references to what outlives every execution.
  Error err = runtime_.executions().Start(
      [this, &metrics, job = std::move(job)](job::ExecutionCancel& cancel) {
        {
          service::Metrics::Execution tracked(metrics);
          RunJob(runtime_, handler_, job, cancel, &tracked, options_.output);
        }
        // What the job's output and posts took goes back to the system; a heap
        // that keeps each burst's high-water mark only grows over weeks.
        platform::ReleaseFreeMemory();
      },
      job_limit_);
  if (err) {
    metrics.JobRefused();
  } else {
    metrics.JobStarted(handler_.name());
  }
  return err;
}

void Runner::Interrupt(int count) {
  if (count == 1) {
    runtime_.RequestStop();
  } else {
    runtime_.executions().CancelAll(kStopReason);
  }
}

void Runner::Run() {
  ExecutionSet& executions = runtime_.executions();
  LoopCapacity capacity;
  capacity.max = options_.max_concurrent_jobs;
  capacity.max_jobs = options_.max_jobs;
  capacity.idle_timeout = options_.idle_timeout;
  capacity.executions = &executions;
  RunnerLoop loop(source_, *this, runtime_.clock(), options_.fetch_interval, runtime_.stop_signal(),
                  capacity, options_.heartbeat);
  const LoopEnd end = loop.Run();
  if (options_.stopping) options_.stopping();

  if (end != LoopEnd::kStopped) {
    // Done by its own limit: every job runs to its end and its log goes out.
    executions.WaitForAll(Clock::Duration::max());
    executions.WaitForThreads();
    if (end == LoopEnd::kMaxJobs) {
      console::Info("Runner is done: max_jobs reached",
                    {{"max_jobs", static_cast<std::int64_t>(options_.max_jobs)}});
    } else {
      console::Info("Runner is done: idle_timeout reached",
                    {{"idle_timeout", console::Duration{options_.idle_timeout}}});
    }
    return;
  }
  // A stop: executions get the timeout to end, then are cancelled; a later
  // interrupt still cancels rather than ending the process mid-way.
  console::Info("Runner is stopping",
                {{"executions", static_cast<std::int64_t>(executions.Running())}});
  if (!executions.WaitForAll(options_.shutdown_timeout)) executions.CancelAll(kStopReason);
  executions.WaitForAll(Clock::Duration::max());
}

}  // namespace brindle

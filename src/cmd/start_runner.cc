// The start-runner action: settings, the job handler's start-up, the metrics
// endpoint when one is asked for, the service manager told that the runner is
// ready, then the runner (runner/runner.h) until it stops.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "cmd/commands.h"
#include "config/settings.h"
#include "net/http_client.h"
#include "platform/host.h"
#include "platform/interrupts.h"
#include "runner/handlers.h"
#include "runner/runner.h"
#include "service/metrics.h"
#include "service/metrics_module.h"
#include "service/service_manager.h"
#include "util/console.h"

namespace brindle::cmd {
namespace {

// The interval is a signed 64-bit count of nanoseconds elsewhere in the program;
// larger settings are held at the largest value that still fits.
constexpr std::int64_t kMaxFetchSeconds = INT64_MAX / 1'000'000'000;

std::chrono::seconds IntervalFromSetting(std::int64_t seconds, std::chrono::seconds fallback) {
  if (seconds <= 0) return fallback;
  return std::chrono::seconds(std::min(seconds, kMaxFetchSeconds));
}

// A runner that cannot serve its metrics still runs its jobs: the failure is an
// ERROR record, which the operator's monitoring will miss the metrics of.
void ServeMetrics(service::Metrics& metrics, const std::string& listen) {
  if (listen.empty()) return;
  Result<service::ListenAddress> address = service::ParseListenAddress(listen);
  if (!address.ok()) {
    console::Err("Failed to start the metrics endpoint", {{"error", address.error()}});
    return;
  }
  const std::string& host = address.value().host;
  if (!service::IsLoopbackHost(host)) {
    console::Warn("The metrics endpoint is reachable from other hosts and has no authentication",
                  {{"address", listen}});
  }
  if (Error err = metrics.Serve(address.value(), service::MetricsModulePath())) {
    console::Err("Failed to start the metrics endpoint", {{"error", err}});
    return;
  }
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  console::Info("Serving metrics", {{"address", shown + ":" + std::to_string(metrics.port())}});
}

}  // namespace

void RunStartRunner(Invocation& invocation) {
  // First of all: no job, nor any other process of this user, may read the
  // token out of the runner's memory or environment, or trace it.
  (void)platform::DenyInspection();
  Runtime& runtime = invocation.runtime;
  ConfigStore& config = runtime.settings();
  Result<settings::RunnerSettings> read = settings::ReadRunnerSettings(config);
  if (read.ok() && read.value().server_url.empty()) {
    console::Warn("Server URL is not set. Please register runner first.");
    return;
  }
  if (!read.ok()) {
    // The runner never starts on a value it would misread.
    console::Err("Invalid setting", {{"error", read.error()}});
    invocation.exit_status = 1;
    return;
  }
  const settings::RunnerSettings& service = read.value();

  // The password a URL may carry stays off the console, as in error texts.
  console::Info("Using server URL", {{"serverURL", http::RedactedURL(service.server_url)}});
  invocation.fetchFrequency =
      IntervalFromSetting(service.fetch_frequency, runtime.limits().default_fetch_interval);
  console::Info("Using fetch frequency",
                {{"frequency", console::Duration{invocation.fetchFrequency}}});

  HandlerStart started = StartJobHandler(service.job_handler, runtime, service);
  if (started.fatal) console::Fatal(*started.fatal);
  if (!started.handler) return;
  job::JobHandler& handler = *started.handler;

  console::Info("Runner is starting...");
  ServerJobSource source(runtime, config.getString(settings::kRunnerId), service.server_url);
  service::Metrics& metrics = runtime.metrics();
  metrics.RunnerStarted(invocation.fetchFrequency);
  ServeMetrics(metrics, service.metrics_listen);
  const service::ServiceManager manager;
  manager.Ready(metrics.StatusLine());

  RunnerOptions options;
  options.fetch_interval = invocation.fetchFrequency;
  options.shutdown_timeout = service.shutdown_timeout;
  options.job_timeout = service.job_timeout;
  options.max_concurrent_jobs = service.max_concurrent_jobs;
  options.max_jobs = service.max_jobs;
  options.output = {service.job_log_limit.bytes, service.job_log_limit.text, service.mask_env_vars};
  options.idle_timeout = service.idle_timeout;
  if (manager.active()) {
    options.heartbeat.beat = [&] { manager.Alive(metrics.StatusLine()); };
    if (manager.watchdog_period() > Clock::Duration::zero())
      options.heartbeat.period = manager.watchdog_period();
  }
  options.stopping = [&] { manager.Stopping(); };
  Runner runner(runtime, source, handler, std::move(options));

  // A graceful stop: the first interrupt ends the loop, a second cancels what
  // runs. Without one an interrupt ends the process at once. The watch stays
  // until every execution has returned.
  std::unique_ptr<platform::InterruptWatch> interrupts;
  if (service.shutdown_timeout.count() > 0) {
    auto watch = platform::InterruptWatch::Start([&runner](int count) { runner.Interrupt(count); });
    if (watch.ok()) {
      interrupts = std::move(watch).value();
    } else {
      console::Warn("Graceful stop is not available", {{"error", watch.error()}});
    }
  }
  runner.Run();
  // The executions hold the handler: they have all returned once Run has.
}

}  // namespace brindle::cmd

#include "docker/handler.h"

#include "config/settings.h"
#include "docker/docker.h"
#include "docker/readiness.h"
#include "util/console.h"
#include "util/quote.h"

namespace brindle::docker {
namespace {

// Status entries go to logChan and, so the job server learns of them too, into
// the execution's log; the final one closes it as failed.
class ChannelReport final : public ExecutionReport {
 public:
  ChannelReport(job::ExecutionContext& context, StatusQueue& status)
      : context_(context), status_(status) {}

  void Status(const std::string& message, bool final) override {
    // A cancelled execution's log closes with the cancel entry, not this one.
    if (final && context_.cancel.Cancelled()) return;
    SendStatus(status_, context_.limits.status_patience, context_.execution_id, message);
    if (final) {
      context_.log.Close(job::Outcome::kFailed, message);
    } else {
      context_.log.Add(message);
    }
  }
  void Add(std::string message) override { context_.log.Add(message); }
  void Output(std::string line) override { context_.log.Output(line); }
  void Close(job::Outcome outcome, std::string message) override {
    context_.log.Close(outcome, message);
  }

 private:
  job::ExecutionContext& context_;
  StatusQueue& status_;
};

}  // namespace

void ExecuteScript(job::ExecutionContext& context, const std::string& imagename,
                   const std::optional<std::vector<std::string>>& dependency,
                   const std::optional<std::map<std::string, std::string>>& env_vars,
                   const std::string& script, const EngineClient& dockerClient,
                   StatusQueue& logChan, const ExecutorOptions& options) {
  ChannelReport report(context, logChan);
  DockerJob job{context.execution_id, imagename, dependency.value_or(std::vector<std::string>{}),
                env_vars, script};
  runDockerJob(job, dockerClient, context.cancel.signal(), report, options, context.clock);
}

DockerHandler::DockerHandler(std::shared_ptr<EngineClient> client, const Clock& clock,
                             DockerOptions options, ContainerReaper::Options reaping)
    : client_(std::move(client)),
      options_(std::move(options)),
      reaper_(*client_, clock, reaping),
      status_queue_(kStatusQueueCapacity, clock),
      status_consumer_(status_queue_) {}

void DockerHandler::Run(const Job& job, job::ExecutionContext& context) {
  ExecutorOptions options;
  options.pause = context.limits.container_pause;
  options.limits = options_.limits;
  options.memory_text = options_.memory_text;
  options.containers = &reaper_;
  options.live_output = options_.live_output;
  ExecuteScript(context, job.Image, job.Dependency, job.Env_vars, job.Script, *client_,
                status_queue_, options);
}

namespace {

// Billionths of a CPU as a decimal number, as the settings take it: "1.5".
std::string CpusText(std::int64_t nanos) {
  std::string fraction = std::to_string(nanos % 1'000'000'000 + 1'000'000'000).substr(1);
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return std::to_string(nanos / 1'000'000'000) + (fraction.empty() ? "" : "." + fraction);
}

// What the settings ask that only the engine can say it gives; the fatal line
// when it cannot.
std::optional<std::string> checkAgainstEngine(const EngineClient& client,
                                              const DockerOptions& options) {
  auto invalid = [](std::string_view key, const std::string& value, const std::string& why) {
    return "invalid value for " + std::string(key) + ": " + QuoteText(value) + ": " + why;
  };
  const std::string& network = options.limits.network;
  if (!network.empty() && network != "none") {
    Error err = client.NetworkInspect(network);
    if (err.code() == ErrorCode::kNotFound)
      return invalid(settings::kDockerNetwork, network, "the engine has no such network");
    if (err) return invalid(settings::kDockerNetwork, network, err.message());
  }
  if (options.limits.nano_cpus != 0) {
    Result<int> cpus = client.EngineCpus();
    const std::string shown = CpusText(options.limits.nano_cpus);
    if (!cpus.ok()) return invalid(settings::kDockerCpus, shown, cpus.error().message());
    if (options.limits.nano_cpus > std::int64_t{cpus.value()} * 1'000'000'000) {
      return invalid(settings::kDockerCpus, shown,
                     "the engine has " + std::to_string(cpus.value()) + " CPUs");
    }
  }
  return std::nullopt;
}

}  // namespace

DockerStart StartDockerHandler(const TimeLimits& limits, const SizeLimits& sizes,
                               const Clock& clock, const DockerOptions& options) {
  const EngineLimits engineLimits{limits.engine_request, limits.engine_pull_idle,
                                  sizes.engine_answer};
  Result<std::shared_ptr<EngineClient>> client = NewClientFromEnv(engineLimits);
  if (!client.ok()) {
    console::Err("Failed to create Docker client", {{"error", client.error()}});
    return {};
  }
  console::Info("Checking Docker status...");
  std::string engineVersion;
  if (Error err = EnsureDockerIsRunning(*client.value(), clock,
                                        {limits.engine_ping, limits.engine_start_wait},
                                        &engineVersion))
    return {nullptr, err.message()};
  std::shared_ptr<EngineClient> engine = std::move(client).value();
  const std::string version = NegotiatedApiVersion(engine->settings(), engineVersion);
  if (version != engine->settings().api_version) {
    ClientSettings older = engine->settings();
    older.api_version = version;
    Result<std::shared_ptr<EngineClient>> remade = EngineClient::Make(std::move(older), engineLimits);
    if (!remade.ok()) {
      console::Err("Failed to create Docker client", {{"error", remade.error()}});
      return {};
    }
    engine = std::move(remade).value();
  }
  if (std::optional<std::string> fatal = checkAgainstEngine(*engine, options))
    return {nullptr, std::move(fatal)};
  console::Info("Docker client initialized successfully");
  return {std::make_unique<DockerHandler>(std::move(engine), clock, options), std::nullopt};
}

}  // namespace brindle::docker

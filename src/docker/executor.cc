#include "docker/executor.h"

#include <thread>

#include "docker/container_reaper.h"
#include "docker/output_lines.h"
#include "platform/process.h"
#include "platform/temp_file.h"
#include "util/cancel_watch.h"
#include "util/cancellation.h"
#include "util/thread.h"

namespace brindle::docker {
namespace {

// Removes the container with force on every way out once it exists, so that no
// failure leaves it behind; the normal path removes it explicitly first.
class ContainerGuard {
 public:
  ContainerGuard(const EngineClient& client, std::string id, ExecutionReport& report,
                 ContainerReaper* reaper)
      : client_(client), id_(std::move(id)), report_(report), reaper_(reaper) {
    if (reaper_ != nullptr) reaper_->Created(id_);
  }
  ContainerGuard(const ContainerGuard&) = delete;
  ContainerGuard& operator=(const ContainerGuard&) = delete;
  ~ContainerGuard() {
    if (!removed_) Remove();
  }

  const std::string& id() const { return id_; }

  void Remove() {
    removed_ = true;
    Error err = client_.ContainerRemove(id_);
    if (reaper_ != nullptr) reaper_->RemovalDone(id_, err);
    if (err) report_.Add("Failed to remove container: " + err.message());
  }
  // The removal a cancel makes when the stop failed; the guard's own still follows.
  void RemoveQuietly() const {
    Error err = client_.ContainerRemove(id_);
    if (reaper_ != nullptr) reaper_->RemovalDone(id_, err);
  }

 private:
  const EngineClient& client_;
  const std::string id_;
  ExecutionReport& report_;
  ContainerReaper* const reaper_;
  bool removed_ = false;
};

struct Closing {
  job::Outcome outcome;
  std::string message;
};

// How the script's exec ended, as its end-marked entry says it.
Closing scriptClosing(const EngineClient& client, const std::string& containerID,
                      const std::string& execID, std::int64_t startedAt,
                      const ExecutorOptions& options, const CancellationSignal& cancel,
                      const Clock& clock) {
  auto failed = [](const std::string& why) {
    return Closing{job::Outcome::kFailed, std::string(kScriptFailedPrefix) + why};
  };
  std::int64_t now = 0;
  Result<ExecState> state = client.ExecInspect(execID, &now);
  // The engine marks the exec ended before it closes its output; should the
  // answer come first anyway, it is asked again a few times.
  for (int i = 0; i < 20 && state.ok() && state.value().running && !cancel.Raised(); ++i) {
    clock.WaitFor(cancel, std::chrono::milliseconds(50));
    state = client.ExecInspect(execID, &now);
  }
  if (!state.ok()) return failed(state.error().message());
  if (state.value().running) return failed("the engine still reports it running");
  const int code = state.value().exit_code;
  if (code == 0) return {job::Outcome::kSucceeded, std::string(kCompletionMessage)};
  // The engine kills with SIGKILL at the memory limit, and says so only in its
  // events: the container's OOMKilled stays false while its main process lives.
  constexpr int kKilled = 128 + 9;
  if (code == kKilled && options.limits.memory != 0 && startedAt != 0 && now != 0) {
    Result<int> ooms = client.OomEvents(containerID, startedAt, now + 1);
    if (ooms.ok() && ooms.value() > 0)
      return failed("out of memory (docker_memory=" + options.memory_text + ")");
  }
  return failed("exit status " + std::to_string(code));
}

// The exec attachments stay open until the executor ends; they close the
// script's first, then the dependencies' from last to first.
struct Attachments {
  std::vector<std::unique_ptr<ExecAttachment>> dependencies;
  std::unique_ptr<ExecAttachment> script;
  ~Attachments() {
    script.reset();
    while (!dependencies.empty()) dependencies.pop_back();
  }
};

}  // namespace

std::vector<std::string> formatEnvVars(
    const std::optional<std::map<std::string, std::string>>& envVars) {
  std::vector<std::string> out;
  if (!envVars) return out;
  out.reserve(envVars->size());
  for (const auto& [key, value] : *envVars)
    out.push_back(std::string(key).append("=").append(value));
  return out;
}

void runDockerJob(const DockerJob& job, const EngineClient& client,
                  const CancellationSignal& cancel, ExecutionReport& report,
                  const ExecutorOptions& options, const Clock& clock) {
  const std::string& image = job.imagename;
  auto fail = [&](const std::string& message) { report.Status(message, true); };

  // The image. The name is checked as a reference before it goes into any request.
  bool missing = image.empty();
  Result<ImageReference> ref = ParseImageReference(image);
  if (!missing) {
    if (!ref.ok()) return fail("Error inspecting image " + image + ": " + ref.error().message());
    Error err = client.ImageInspect(image, &cancel);
    missing = err.code() == ErrorCode::kNotFound;
    if (err && !missing) return fail("Error inspecting image " + image + ": " + err.message());
  }
  if (missing) {
    report.Status("Image " + image + " not found locally. Downloading...", false);
    if (!ref.ok()) return fail("Failed to pull image " + image + ": " + ref.error().message());
    EngineClient::PullOutcome pull = client.ImagePull(ref.value(), &cancel);
    if (pull.request) return fail("Failed to pull image " + image + ": " + pull.request.message());
    if (pull.read) return fail("Error while pulling image " + image + ": " + pull.read.message());
    report.Status("Image " + image + " downloaded successfully", false);
  }

  // The script file, deleted on every way out.
  Result<platform::TempFile> created =
      platform::TempFile::Create(options.temp_dir, "script-", ".py");
  if (!created.ok()) return fail("Failed to create temp file: " + created.error().message());
  platform::TempFile scriptFile = std::move(created).value();
  if (Error err = scriptFile.Write(job.script))
    return fail("Failed to write to temp file: " + err.message());
  if (Error err = scriptFile.Close()) return fail("Failed to close temp file: " + err.message());

  // The container.
  ContainerConfig config;
  config.image = image;
  config.cmd = {"tail", "-f", "/dev/null"};
  // The engine splits each entry at its first "=" and the container's processes
  // cut a value at NUL, so a variable the host could not set would arrive
  // mangled: it is passed over, as for venv jobs.
  config.env = formatEnvVars(platform::SettableEnvVars(job.env_vars));
  config.binds = {scriptFile.path() + ":/script.py"};
  config.limits = options.limits;
  Result<std::string> id = client.ContainerCreate(config, &cancel);
  if (!id.ok()) return fail("Failed to create container: " + id.error().message());
  ContainerGuard container(client, id.value(), report, options.containers);
  if (Error err = client.ContainerStart(container.id()))
    return fail("Failed to start container: " + err.message());

  // A cancel stops the container with no grace (killing every exec) and, should
  // that fail, removes it with force: each exec's stream then ends, with the
  // output read so far kept. The streams themselves do not watch `cancel`, as
  // one cut short would lose its output.
  CancelWatch stopOnCancel(cancel, [&] {
    if (client.ContainerStop(container.id())) container.RemoveQuietly();
  });

  // The dependencies, then the script, each as an attached exec, their output
  // cleaned as it arrives: held (16 MiB in memory, the rest in a scratch file)
  // until the script's exec has ended, or logged line by line as it comes.
  Attachments attachments;
  HeldOutput held(options.temp_dir);
  LiveOutput live(report);
  auto readOutput = [&](ExecAttachment& attachment, bool dependency, bool lastDependency) {
    Error err = options.live_output ? live.Read(attachment, lastDependency)
                                    : held.Read(attachment, dependency);
    if (err) report.Add("Error reading script output: " + err.message());
  };
  for (std::size_t i = 0; i < job.dependency.size(); ++i) {
    if (cancel.Raised()) break;
    Result<std::string> exec =
        client.ExecCreate(container.id(), {"pip", "install", job.dependency[i]}, &cancel);
    if (!exec.ok()) return fail("Failed to create exec for pip install: " + exec.error().message());
    Result<std::unique_ptr<ExecAttachment>> attached =
        client.ExecStartAttached(exec.value(), nullptr);
    if (!attached.ok())
      return fail("Failed to start exec for pip install: " + attached.error().message());
    attachments.dependencies.push_back(std::move(attached).value());
    readOutput(*attachments.dependencies.back(), true, i + 1 == job.dependency.size());
  }
  Closing closing{job::Outcome::kSucceeded, std::string(kCompletionMessage)};
  if (!cancel.Raised()) {
    std::int64_t startedAt = 0;
    Result<std::string> exec =
        client.ExecCreate(container.id(), {"python", "-u", "/script.py"}, &cancel, &startedAt);
    if (!exec.ok()) return fail("Failed to create exec for script: " + exec.error().message());
    Result<std::unique_ptr<ExecAttachment>> attached =
        client.ExecStartAttached(exec.value(), nullptr);
    if (!attached.ok())
      return fail("Failed to start exec for script: " + attached.error().message());
    attachments.script = std::move(attached).value();
    readOutput(*attachments.script, false, false);
    if (!cancel.Raised()) {
      closing = scriptClosing(client, container.id(), exec.value(), startedAt, options, cancel,
                              clock);
    }
  }

  // The line logger: lines, the end-marked completion entry (left out when
  // cancelled: the caller closes the log), then the stop.
  // If the stop fails the container keeps running and a wait for not-running
  // would never end, so the logger then abandons the wait; the forced removal
  // below ends the container either way.
  CancellationSignal stopFailed;
  auto logLines = [&] {
    if (options.live_output) {
      live.Finish();
    } else {
      held.LogLines(report);
    }
    if (cancel.Raised()) {  // stopped, or removed, already: nothing to wait for
      stopFailed.Raise();
      return;
    }
    report.Close(closing.outcome, std::move(closing.message));
    if (Error err = client.ContainerStop(container.id())) {
      report.Add("Failed to stop container: " + err.message());
      stopFailed.Raise();
    }
  };
  Result<std::thread> lineLogger = StartThread(logLines);
  if (!lineLogger.ok()) logLines();  // the same steps, only not beside the wait

  // Wait for not-running, then for the line logger.
  if (Error err = client.ContainerWait(container.id(), &stopFailed); err && !stopFailed.Raised()) {
    report.Add("Error waiting for container: " + err.message());
  }
  if (lineLogger.ok()) lineLogger.value().join();

  // Remove, then pause; a cancel cuts the pause short.
  container.Remove();
  clock.WaitFor(cancel, options.pause);
}

}  // namespace brindle::docker

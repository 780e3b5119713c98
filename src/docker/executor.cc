#include "docker/executor.h"

#include <thread>

#include "docker/clean_logs.h"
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
  ContainerGuard(const EngineClient& client, std::string id, ExecutionReport& report)
      : client_(client), id_(std::move(id)), report_(report) {}
  ContainerGuard(const ContainerGuard&) = delete;
  ContainerGuard& operator=(const ContainerGuard&) = delete;
  ~ContainerGuard() {
    if (!removed_) Remove();
  }

  const std::string& id() const { return id_; }

  void Remove() {
    removed_ = true;
    if (Error err = client_.ContainerRemove(id_))
      report_.Add("Failed to remove container: " + err.message());
  }

 private:
  const EngineClient& client_;
  const std::string id_;
  ExecutionReport& report_;
  bool removed_ = false;
};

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
  Result<std::string> id = client.ContainerCreate(config, &cancel);
  if (!id.ok()) return fail("Failed to create container: " + id.error().message());
  ContainerGuard container(client, id.value(), report);
  if (Error err = client.ContainerStart(container.id()))
    return fail("Failed to start container: " + err.message());

  // A cancel stops the container with no grace (killing every exec) and, should
  // that fail, removes it with force: each exec's stream then ends, with the
  // output read so far kept. The streams themselves do not watch `cancel`, as
  // one cut short would lose its output.
  CancelWatch stopOnCancel(cancel, [&] {
    if (client.ContainerStop(container.id())) (void)client.ContainerRemove(container.id());
  });

  // The dependencies, then the script, each as an attached exec. All output is
  // decoded and cleaned in place in one buffer, so a large output is held once.
  Attachments attachments;
  OutputBuffer cleanedLogs;
  for (const std::string& dependency : job.dependency) {
    if (cancel.Raised()) break;
    Result<std::string> exec =
        client.ExecCreate(container.id(), {"pip", "install", dependency}, &cancel);
    if (!exec.ok()) return fail("Failed to create exec for pip install: " + exec.error().message());
    Result<std::unique_ptr<ExecAttachment>> attached =
        client.ExecStartAttached(exec.value(), nullptr);
    if (!attached.ok())
      return fail("Failed to start exec for pip install: " + attached.error().message());
    attachments.dependencies.push_back(std::move(attached).value());
    const std::size_t before = cleanedLogs.size();
    cleanedLogs.Append('\n');
    if (Error err = cleanDockerLogs(*attachments.dependencies.back(), cleanedLogs)) {
      cleanedLogs.Truncate(before);
      report.Add("Error reading script output: " + err.message());
    }
  }
  if (!cancel.Raised()) {
    Result<std::string> exec =
        client.ExecCreate(container.id(), {"python", "-u", "/script.py"}, &cancel);
    if (!exec.ok()) return fail("Failed to create exec for script: " + exec.error().message());
    Result<std::unique_ptr<ExecAttachment>> attached =
        client.ExecStartAttached(exec.value(), nullptr);
    if (!attached.ok())
      return fail("Failed to start exec for script: " + attached.error().message());
    attachments.script = std::move(attached).value();
    if (Error err = cleanDockerLogs(*attachments.script, cleanedLogs))
      report.Add("Error reading script output: " + err.message());
  }

  // The line logger: lines, the end-marked completion entry (left out when
  // cancelled: the caller closes the log), then the stop.
  // If the stop fails the container keeps running and a wait for not-running
  // would never end, so the logger then abandons the wait; the forced removal
  // below ends the container either way. The lines are taken out of the buffer
  // one by one (it shrinks as they go) and moved into the log.
  CancellationSignal stopFailed;
  auto logLines = [&] {
    TakeLines(std::move(cleanedLogs), [&](std::string line) {
      if (!line.empty()) report.Output(std::move(line));
    });
    if (cancel.Raised()) {  // stopped, or removed, already: nothing to wait for
      stopFailed.Raise();
      return;
    }
    report.Close(job::Outcome::kSucceeded, std::string(kCompletionMessage));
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

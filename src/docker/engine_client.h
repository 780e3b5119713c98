// The Docker Engine API client: the requests the runner makes (ping, image
// inspect and pull, container create/start/wait/stop/remove, exec create and
// attached start), with the engine's failures turned into the texts users see.
//
// Threads: one client is shared by every Docker execution. Its settings and
// transport are fixed after construction and every request uses handles of its
// own, so all members may be called concurrently. An ExecAttachment belongs to the
// thread that reads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "docker/image_ref.h"
#include "docker/settings.h"
#include "docker/stream.h"
#include "docker/transport.h"
#include "util/error.h"

namespace brindle::docker {

// The read side of an attached exec: the engine's multiplexed stream, starting
// with any bytes that arrived together with the upgrade answer. Dropping it (or
// Close) closes the connection.
class ExecAttachment : public Reader {
 public:
  ExecAttachment(std::unique_ptr<Connection> conn, std::string buffered);
  ExecAttachment(const ExecAttachment&) = delete;
  ExecAttachment& operator=(const ExecAttachment&) = delete;

  Result<std::size_t> Read(char* buf, std::size_t n) override;
  void Close() { conn_.reset(); }

 private:
  std::unique_ptr<Connection> conn_;
  std::string buffered_;
  std::size_t offset_ = 0;
};

// The engine client's own limits. libcurl and the pipe keep the time limits in
// real time.
struct EngineLimits {
  // Inspect, create, start, stop, remove and exec create, each whole exchange.
  // Attach and wait have none: a job may run for hours.
  std::chrono::milliseconds request{60'000};
  // A pull fails once its progress stream has sent nothing for this long.
  std::chrono::milliseconds pull_idle{300'000};
  // Answers read whole (and each message of a pull's stream) hold at most this.
  std::size_t answer = kDefaultAnswerLimit;
};

// What a container may use; each zero or empty is no limit (the engine's
// default), and a config with none asks exactly what it did before limits.
struct ContainerLimits {
  std::uint64_t memory = 0;  // bytes; swap is limited to the same, so none is added
  std::int64_t nano_cpus = 0;
  std::uint64_t pids = 0;
  std::string network;  // "none" or a network's name
};

struct ContainerConfig {
  std::string image;
  std::vector<std::string> cmd;
  std::vector<std::string> env;
  std::vector<std::string> binds;
  ContainerLimits limits;
};

// An exec as the engine last saw it.
struct ExecState {
  bool running = false;
  int exit_code = 0;  // once it has ended
};

class EngineClient {
 public:
  EngineClient(ClientSettings settings, std::unique_ptr<Transport> transport,
               EngineLimits limits = {});
  // A client for the settings' endpoint (libcurl, or the named pipe on Windows).
  static Result<std::shared_ptr<EngineClient>> Make(ClientSettings settings,
                                                    EngineLimits limits = {});

  const ClientSettings& settings() const { return settings_; }

  // HEAD /_ping with a GET fallback, all within `limit`. `apiVersion`, when
  // given, gets the most recent API version the engine says it speaks (its
  // API-Version header; empty when it sends none).
  Error Ping(std::chrono::milliseconds limit, std::string* apiVersion = nullptr) const;

  // ErrorCode::kNotFound when the engine does not have the image (404).
  Error ImageInspect(const std::string& name, const CancellationSignal* cancel) const;
  struct PullOutcome {
    Error request;  // the pull was refused or could not be sent
    Error read;     // reading its progress stream failed
  };
  PullOutcome ImagePull(const ImageReference& ref, const CancellationSignal* cancel) const;

  Result<std::string> ContainerCreate(const ContainerConfig& config,
                                      const CancellationSignal* cancel) const;
  Error ContainerStart(const std::string& id) const;
  // Waits for the condition not-running; `abandon` (if set) gives up the wait.
  Error ContainerWait(const std::string& id, const CancellationSignal* abandon) const;
  Error ContainerStop(const std::string& id) const;  // no grace period
  // Forced; ErrorCode::kNotFound when the engine has no such container (404).
  Error ContainerRemove(const std::string& id) const;

  // `engineTime`, when given, gets the engine's clock at the creation (seconds
  // since the epoch, from its answer's Date; 0 when it sent none).
  Result<std::string> ExecCreate(const std::string& containerID,
                                 const std::vector<std::string>& cmd,
                                 const CancellationSignal* cancel,
                                 std::int64_t* engineTime = nullptr) const;
  // `engineTime` as for ExecCreate, at the answer.
  Result<ExecState> ExecInspect(const std::string& execID,
                                std::int64_t* engineTime = nullptr) const;
  // How many times the engine reported the container out of memory between
  // `since` and `until` (the engine's clock, seconds). Returns once `until` has
  // passed on that clock.
  Result<int> OomEvents(const std::string& containerID, std::int64_t since,
                        std::int64_t until) const;

  // ErrorCode::kNotFound when the engine has no network of that name (404).
  Error NetworkInspect(const std::string& name) const;
  // The CPUs the engine may give containers (GET /info, NCPU).
  Result<int> EngineCpus() const;
  Result<std::unique_ptr<ExecAttachment>> ExecStartAttached(const std::string& execID,
                                                            const CancellationSignal* cancel) const;

  // The texts of the engine's failures.
  std::string StatusError(int status, const std::string& body, const std::string& target) const;
  std::string TransportError(const TransportFailure& failure) const;

 private:
  struct Call {
    int status = 0;
    std::string body;
    Error err;
    std::int64_t date = 0;  // the answer's Date, seconds since the epoch; 0 without one
  };
  // One exchange; err is set for transport failures and statuses of 400 and above.
  Call send(const EngineRequest& request) const;
  // A request under the answer limit; `limited` also gives it the request limit.
  EngineRequest request(std::string method, const std::string& target, bool limited) const;
  EngineRequest jsonRequest(std::string method, const std::string& target, std::string body) const;

  const ClientSettings settings_;
  const std::unique_ptr<Transport> transport_;
  const EngineLimits limits_;
};

}  // namespace brindle::docker

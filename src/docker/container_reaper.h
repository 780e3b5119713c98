// The record of the containers the docker handler created and has not seen
// removed, so that none outlives a failed removal: an engine that was down
// (killed, restarting) when a job ended leaves its container behind, and the
// reaper removes it once the engine answers again.
//
// A removal that failed is tried again on the clock, after a delay that
// doubles from `first_retry` up to `max_retry`, for as long as the reaper
// lives. When it goes (the runner's stop) it tries every container still on
// record once more and names those it could not remove in a WARN record.
//
// Threads: every member is safe from any thread. The retries run on one thread
// of the reaper's own, started at the first failed removal and joined by the
// destructor; the client and the clock must outlive the reaper.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "docker/engine_client.h"
#include "util/cancellation.h"
#include "util/clock.h"
#include "util/mutex.h"

namespace brindle::docker {

class ContainerReaper {
 public:
  struct Options {
    Clock::Duration first_retry = std::chrono::seconds(2);
    Clock::Duration max_retry = std::chrono::minutes(1);
  };

  ContainerReaper(const EngineClient& client, const Clock& clock, Options options);
  ContainerReaper(const EngineClient& client, const Clock& clock)
      : ContainerReaper(client, clock, Options{}) {}
  ~ContainerReaper();
  ContainerReaper(const ContainerReaper&) = delete;
  ContainerReaper& operator=(const ContainerReaper&) = delete;

  // The engine created the container.
  void Created(const std::string& id);
  // The outcome of a forced removal: success and "no such container" take the
  // container off the record; any other failure has it tried again later.
  void RemovalDone(const std::string& id, const Error& err);

  // The containers on record (created, not seen removed), sorted.
  std::vector<std::string> Pending() const;

 private:
  struct Entry {
    bool retrying = false;  // a removal failed: the retry loop owns it
    Clock::Duration delay{};
    Clock::TimePoint due{};
  };

  void RetryLoop();
  // Removes `id` and records the outcome; false when it is still there.
  bool TryRemove(const std::string& id);

  const EngineClient& client_;
  const Clock& clock_;
  const Options options_;

  mutable Mutex mu_;
  std::map<std::string, Entry> containers_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::shared_ptr<CancellationSignal> wake_ GUARDED_BY(mu_);  // ends the loop's current wait
  std::thread retries_ GUARDED_BY(mu_);
};

}  // namespace brindle::docker

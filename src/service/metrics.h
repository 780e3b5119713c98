// The runner's metrics and health, as the runtime owns them: the components
// report what happened here (a fetch, a log post, an execution's start, final
// entry and end), and this object keeps what the health rule and the service
// manager's status line need, and forwards the counts to the metrics exporter
// when one is serving (setting `metrics_listen`). Without one, reports cost a
// lock and a few assignments.
//
// Health: healthy while the last fetch that reached the job server (any answer)
// is at most three fetch intervals old, measured on the runtime's clock; before
// the first such fetch, the time the runner started its loop stands in for it.
//
// An execution's outcome is what its end-marked entry says: the log pipeline
// reports each one (FinalEntry) and the execution's tracker ends it.
//
// Threads: every member is safe from any thread. The exporter is stopped (its
// threads joined) by the destructor, which must not run while reports can
// still arrive; the runtime destroys it after every execution has ended.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "service/metrics_sink.h"
#include "util/clock.h"
#include "util/error.h"

namespace brindle::service {

struct ListenAddress {
  std::string host;  // without brackets; empty: every interface
  int port = 0;      // 0: any free port
};
// "host:port", "[v6]:port" or ":port".
Result<ListenAddress> ParseListenAddress(std::string_view text);
// localhost, 127.0.0.0/8 and ::1: addresses no other host can reach.
bool IsLoopbackHost(std::string_view host);

class Metrics : private HealthSource {
 public:
  explicit Metrics(const Clock& clock);
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // The runner's loop starts, polling every `fetch_interval`.
  void RunnerStarted(Clock::Duration fetch_interval);
  // Opens the exporter module and starts the endpoint on `address`.
  Error Serve(const ListenAddress& address, const std::string& module_path);
  // The endpoint's port; 0 when not serving.
  int port() const;

  // Ends an execution when it goes out of scope (move-only).
  class Execution {
   public:
    Execution(Execution&& other) noexcept;
    Execution& operator=(Execution&&) = delete;
    Execution(const Execution&) = delete;
    ~Execution();

   private:
    friend class Metrics;
    Execution(Metrics* metrics, std::string id) : metrics_(metrics), id_(std::move(id)) {}
    Metrics* metrics_;
    std::string id_;
  };

  void JobStarted(std::string_view handler);
  // A job the server handed out that never ran as an execution.
  void JobRefused();
  // An execution starts; it ends when the returned tracker goes.
  Execution Track(const std::string& executionID);
  // The execution's end-marked entry, without the marker.
  void FinalEntry(const std::string& executionID, Outcome outcome);
  // `error`: why the fetch failed, for the health reason.
  void FetchDone(FetchResult result, std::string_view error);
  void LogPostDone(LogPostResult result, std::size_t lines, std::size_t bytes);
  void LinesDropped(std::size_t lines);

  struct Health {
    bool healthy = true;
    std::string reason;  // why not, when not
  };
  Health CheckHealth() const;
  // "running executions: 2; last successful fetch: 2025-01-31T14:05:09Z"
  std::string StatusLine() const;

 private:
  struct Record {
    Clock::TimePoint start;
    std::optional<Outcome> outcome;
  };
  void Ended(const std::string& executionID);
  bool Healthy(char* reason, std::size_t size) const override;

  const Clock& clock_;

  mutable std::mutex mu_;
  // By execution ID; a server that hands out one ID twice at once gets two.
  std::multimap<std::string, Record> running_;                    // guarded by mu_
  Clock::Duration fetch_interval_{};                              // guarded by mu_
  Clock::TimePoint started_{};                                    // guarded by mu_
  std::optional<Clock::TimePoint> last_reached_;                  // guarded by mu_
  std::optional<std::chrono::system_clock::time_point> last_ok_;  // guarded by mu_
  std::string last_error_;                                        // guarded by mu_
  std::unique_ptr<MetricsSink> sink_;  // guarded by mu_; set once, gone in the destructor
};

}  // namespace brindle::service

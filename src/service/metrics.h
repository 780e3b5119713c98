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
// An execution is tracked from its start to its end by an Execution object,
// which learns the outcome as a value when the execution's log closes.
//
// Threads: every member is safe from any thread. The exporter is stopped (its
// threads joined) by the destructor, which must not run while reports can
// still arrive; the runtime destroys it after every execution has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "job/outcome.h"
#include "service/metrics_sink.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/mutex.h"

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
  Error Serve(const ListenAddress& address, const std::string& module_path,
              const ExporterLimits& limits = {});
  // The endpoint's port; 0 when not serving.
  int port() const;

  // One execution, counted as running while the object lives; when it goes it
  // counts as ended with the outcome its log closed with (failed, if it never
  // closed: every way out of an executor closes it).
  class Execution final : public job::OutcomeObserver {
   public:
    explicit Execution(Metrics& metrics);
    ~Execution();
    Execution(const Execution&) = delete;
    Execution& operator=(const Execution&) = delete;
    void ExecutionClosed(const std::string& executionID, Outcome outcome) override;
    void OutputShaped(bool limit_reached, std::uint64_t bytes_omitted,
                      std::uint64_t values_masked) override;

   private:
    Metrics& metrics_;
    const Clock::TimePoint start_;
    std::atomic<int> outcome_{-1};  // -1: not closed yet
  };

  void JobStarted(std::string_view handler);
  // A job the server handed out that never ran as an execution.
  void JobRefused();
  // `error`: why the fetch failed, for the health reason.
  void FetchDone(FetchResult result, std::string_view error);
  void LogPostDone(LogPostResult result, std::size_t lines, std::size_t bytes);
  // Kept lines given up past the limits of kept posts: the server never took them.
  void LinesDropped(std::size_t lines);
  // Lines of a post that was sent but not confirmed (the connection lost after
  // sending, an answer other than 200, 429 or 503): the server may have taken
  // them, and they are not sent again.
  void LinesUnconfirmed(std::size_t lines);
  // An execution's output reached its log limit (once per execution).
  void LogLimitReached();
  // Bytes of an execution's output not sent because of its log limit.
  void LogBytesOmitted(std::size_t bytes);
  // Occurrences of secret values replaced in an execution's log lines.
  void ValuesMasked(std::size_t count);

  struct Health {
    bool healthy = true;
    std::string reason;  // why not, when not
  };
  Health CheckHealth() const;
  // "running executions: 2; last successful fetch: 2025-01-31T14:05:09Z"
  std::string StatusLine() const;

 private:
  void Started();
  void Ended(Outcome outcome, Clock::Duration ran);
  bool Healthy(char* reason, std::size_t size) const override;

  const Clock& clock_;

  mutable Mutex mu_;
  std::size_t running_ GUARDED_BY(mu_) = 0;
  Clock::Duration fetch_interval_ GUARDED_BY(mu_){};
  Clock::TimePoint started_ GUARDED_BY(mu_){};
  std::optional<Clock::TimePoint> last_reached_ GUARDED_BY(mu_);
  std::optional<std::chrono::system_clock::time_point> last_ok_ GUARDED_BY(mu_);
  std::string last_error_ GUARDED_BY(mu_);
  std::unique_ptr<MetricsSink> sink_ GUARDED_BY(mu_);  // set once, gone in the destructor
};

}  // namespace brindle::service

// The boundary between brindle and its metrics exporter, a module of its own
// (brindle-metrics.so) that holds the Prometheus metrics and serves /metrics and
// /healthz. brindle opens the module only when `metrics_listen` is set: the
// metrics library, the HTTP server library and the shared C++ runtime they need
// would otherwise be mapped at every start, help and settings commands included.
//
// brindle links its C++ runtime statically and the module links the shared one,
// so nothing owned by either runtime crosses this boundary: the calls below take
// scalars, structs of scalars and NUL-terminated texts only, and each side frees
// what it allocated (the sink is deleted through its virtual destructor, whose
// code is the module's). Change a signature or a struct here and bump
// kMetricsSinkAbi.
//
// Threads: every member of a sink is safe from any thread. A HealthSource is
// called on the exporter's HTTP threads and must be safe from any thread.
#pragma once

#include <cstddef>

#include "job/outcome.h"

namespace brindle::service {

inline constexpr int kMetricsSinkAbi = 2;
// The module's factory, an extern "C" function of type MakeMetricsSinkFn.
inline constexpr const char* kMetricsSinkFactory = "brindle_make_metrics_sink";

// How an execution ended (job/outcome.h: its order is the label order of the
// exposition).
using Outcome = job::Outcome;
inline constexpr int kOutcomeCount = job::kOutcomeCount;
// What a fetch got: a job, "no job" (404), another answer of the server (a bad
// status, an undecodable job), or no answer at all.
enum class FetchResult : int { kJob, kNoJob, kError, kUnreachable };
inline constexpr int kFetchResultCount = 4;
// What a log post got: the server took the batch, answered with another status,
// or never answered.
enum class LogPostResult : int { kDelivered, kRejected, kUnreachable };
inline constexpr int kLogPostResultCount = 3;

// What the endpoint may take from the network, so that nobody who reaches it
// can silence it or take the runner's memory, descriptors or threads: at most
// `max_connections` connections at once, each sending its request line and
// headers (at most `max_request_bytes`, never a body) within
// `request_timeout_ms`; answers are written within `write_timeout_ms`.
struct ExporterLimits {
  int max_connections = 8;
  int request_threads = 2;
  int max_request_bytes = 8 << 10;
  long long request_timeout_ms = 5'000;
  long long write_timeout_ms = 5'000;
};

// The runner's answer to a health request.
class HealthSource {
 public:
  // True when healthy; otherwise the reason goes into `reason` (NUL-terminated,
  // cut to `size` bytes).
  virtual bool Healthy(char* reason, std::size_t size) const = 0;

 protected:
  ~HealthSource() = default;
};

// The metrics as the exporter keeps them; Metrics (metrics.h) reports to it.
class MetricsSink {
 public:
  virtual ~MetricsSink() = default;

  // The port the endpoint listens on (the one picked, when 0 was asked for).
  virtual int Port() const = 0;

  virtual void JobStarted(const char* handler) = 0;
  virtual void ExecutionEnded(Outcome outcome, double seconds) = 0;
  virtual void SetRunningExecutions(long long count) = 0;
  // `unix_seconds` is when it ended; it counts as the last successful fetch for
  // a job or "no job".
  virtual void FetchDone(FetchResult result, double unix_seconds) = 0;
  virtual void LogPostDone(LogPostResult result, long long lines, long long bytes) = 0;
  // Lines the server never took, given up past the limits of kept posts.
  virtual void LinesDropped(long long lines) = 0;
  // Lines sent without a confirmation that the server took them; never resent.
  virtual void LinesUnconfirmed(long long lines) = 0;
  // An execution's output reached its log limit.
  virtual void LogLimitReached() = 0;
  // Bytes of output not sent because of the log limit.
  virtual void LogBytesOmitted(long long bytes) = 0;
  // Occurrences of secret values replaced in log lines.
  virtual void ValuesMasked(long long count) = 0;
};

extern "C" {
// Starts the endpoint on host:port (an empty host: every interface) within
// `limits` and returns the sink, or null with the reason in `error`
// (NUL-terminated, cut to `error_size`). `health` must outlive the sink.
using MakeMetricsSinkFn = MetricsSink* (*)(int abi, const char* host, int port,
                                           const ExporterLimits* limits, const HealthSource* health,
                                           char* error, std::size_t error_size);
}

}  // namespace brindle::service

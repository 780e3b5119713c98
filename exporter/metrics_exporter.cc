// brindle-metrics.so: the runner's Prometheus metrics (prometheus-cpp) and the
// HTTP endpoint serving them (cpp-httplib): GET /metrics in the Prometheus text
// format, GET /healthz answered from the runner's HealthSource (200 "ok", or 503
// and the reason). brindle opens this module only when metrics_listen is set;
// see src/service/metrics_sink.h for why it is a module and what may cross.
//
// prometheus-cpp's own exposer serves the metrics path only, with no way to add
// a health endpoint that answers 503, so one cpp-httplib server serves both and
// the registry is written with prometheus-cpp's text serializer.
//
// Threads: the metrics are prometheus-cpp's thread-safe types. The server
// listens on a thread of its own, joined when the sink is destroyed, and serves
// requests on a small pool of its own.
#include <httplib.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "service/metrics_sink.h"

namespace brindle::service {
namespace {

// A scraper gets two request threads: /metrics and /healthz at once, and no
// idle pool of one thread per core.
constexpr std::size_t kRequestThreads = 2;
// A scraper that opened a connection and sends nothing is let go after this.
constexpr std::chrono::seconds kReadTimeout{5};

constexpr std::array<const char*, kOutcomeCount> kOutcomeLabels = {
    "succeeded", "failed", "cancelled", "timed_out", "refused"};
constexpr std::array<const char*, kFetchResultCount> kFetchLabels = {"job", "no_job", "error",
                                                                     "unreachable"};
constexpr std::array<const char*, kLogPostResultCount> kPostLabels = {"delivered", "rejected",
                                                                      "unreachable"};

void CopyText(const std::string& text, char* out, std::size_t size) {
  if (out == nullptr || size == 0) return;
  std::snprintf(out, size, "%s", text.c_str());
}

template <typename T, std::size_t N>
std::array<T*, N> AddEach(prometheus::Family<T>& family, const char* label,
                          const std::array<const char*, N>& values) {
  std::array<T*, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = &family.Add({{label, values[i]}});
  return out;
}

class Exporter final : public MetricsSink {
 public:
  explicit Exporter(const HealthSource& health)
      : health_(health),
        registry_(std::make_shared<prometheus::Registry>()),
        jobs_started_(prometheus::BuildCounter()
                          .Name("brindle_jobs_started_total")
                          .Help("Jobs started as an execution, by job handler")
                          .Register(*registry_)),
        ended_(AddEach(prometheus::BuildCounter()
                           .Name("brindle_executions_ended_total")
                           .Help("Executions ended, by outcome")
                           .Register(*registry_),
                       "outcome", kOutcomeLabels)),
        running_(prometheus::BuildGauge()
                     .Name("brindle_executions_running")
                     .Help("Executions running now")
                     .Register(*registry_)
                     .Add({})),
        duration_(prometheus::BuildHistogram()
                      .Name("brindle_execution_duration_seconds")
                      .Help("How long executions ran, from start to their end-marked entry")
                      .Register(*registry_)
                      .Add({}, prometheus::Histogram::BucketBoundaries{1, 5, 15, 30, 60, 120, 300,
                                                                       600, 1800, 3600, 7200})),
        fetches_(AddEach(prometheus::BuildCounter()
                             .Name("brindle_fetches_total")
                             .Help("Job fetches, by result")
                             .Register(*registry_),
                         "result", kFetchLabels)),
        last_fetch_(prometheus::BuildGauge()
                        .Name("brindle_last_successful_fetch_timestamp_seconds")
                        .Help("When a fetch last got a job or \"no job\" (Unix time; 0: never)")
                        .Register(*registry_)
                        .Add({})),
        posts_(AddEach(prometheus::BuildCounter()
                           .Name("brindle_log_posts_total")
                           .Help("Log batch posts, by result")
                           .Register(*registry_),
                       "result", kPostLabels)),
        lines_delivered_(prometheus::BuildCounter()
                             .Name("brindle_log_lines_delivered_total")
                             .Help("Log lines the job server took")
                             .Register(*registry_)
                             .Add({})),
        bytes_delivered_(prometheus::BuildCounter()
                             .Name("brindle_log_bytes_delivered_total")
                             .Help("Bytes of log messages the job server took")
                             .Register(*registry_)
                             .Add({})),
        lines_dropped_(prometheus::BuildCounter()
                           .Name("brindle_log_lines_dropped_total")
                           .Help("Log lines given up undelivered")
                           .Register(*registry_)
                           .Add({})) {
    for (const char* handler : {"docker", "python_venv"}) jobs_started_.Add({{"handler", handler}});
    server_.new_task_queue = [] { return new httplib::ThreadPool(kRequestThreads); };
    server_.set_read_timeout(kReadTimeout);
    // The library's default adds SO_REUSEPORT, with which a second runner on
    // the same port would bind too and get half the scrapes: address reuse
    // (a restart while old connections linger) is all that is wanted.
    server_.set_socket_options([](int sock) {
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
      std::ostringstream body;
      prometheus::TextSerializer().Serialize(body, registry_->Collect());
      res.set_content(body.str(), "text/plain; version=0.0.4; charset=utf-8");
    });
    server_.Get("/healthz", [this](const httplib::Request&, httplib::Response& res) {
      std::array<char, 1024> reason{};
      if (health_.Healthy(reason.data(), reason.size())) {
        res.set_content("ok\n", "text/plain; charset=utf-8");
      } else {
        res.status = 503;
        res.set_content(std::string(reason.data()) + "\n", "text/plain; charset=utf-8");
      }
    });
  }

  ~Exporter() override {
    server_.stop();
    if (listener_.joinable()) listener_.join();
  }
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // Binds and starts listening; false with the reason in `error`.
  bool Listen(const std::string& host, int port, std::string* error) {
    // An empty host means every interface, as in ":9252".
    const std::string bind_host = host.empty() ? "0.0.0.0" : host;
    errno = 0;
    if (port == 0) {
      port_ = server_.bind_to_any_port(bind_host);
    } else if (server_.bind_to_port(bind_host, port)) {
      port_ = port;
    }
    if (port_ <= 0) {
      const bool v6 = bind_host.find(':') != std::string::npos;
      *error = "cannot listen on " + (v6 ? "[" + bind_host + "]" : bind_host) + ":" +
               std::to_string(port);
      if (errno != 0) *error += std::string(": ") + std::strerror(errno);
      return false;
    }
    listener_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() does nothing until the listener has started running, so the
    // destructor could not end it before then.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }

  int Port() const override { return port_; }

  void JobStarted(const char* handler) override {
    jobs_started_.Add({{"handler", handler}}).Increment();
  }
  void ExecutionEnded(Outcome outcome, double seconds) override {
    ended_.at(static_cast<std::size_t>(outcome))->Increment();
    // A refused job never ran: it has no duration.
    if (outcome != Outcome::kRefused) duration_.Observe(seconds);
  }
  void SetRunningExecutions(long long count) override { running_.Set(static_cast<double>(count)); }
  void FetchDone(FetchResult result, double unix_seconds) override {
    fetches_.at(static_cast<std::size_t>(result))->Increment();
    if (result == FetchResult::kJob || result == FetchResult::kNoJob) last_fetch_.Set(unix_seconds);
  }
  void LogPostDone(LogPostResult result, long long lines, long long bytes) override {
    posts_.at(static_cast<std::size_t>(result))->Increment();
    if (result == LogPostResult::kDelivered) {
      lines_delivered_.Increment(static_cast<double>(lines));
      bytes_delivered_.Increment(static_cast<double>(bytes));
    }
  }
  void LinesDropped(long long lines) override {
    lines_dropped_.Increment(static_cast<double>(lines));
  }

 private:
  const HealthSource& health_;
  const std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& jobs_started_;
  const std::array<prometheus::Counter*, kOutcomeCount> ended_;
  prometheus::Gauge& running_;
  prometheus::Histogram& duration_;
  const std::array<prometheus::Counter*, kFetchResultCount> fetches_;
  prometheus::Gauge& last_fetch_;
  const std::array<prometheus::Counter*, kLogPostResultCount> posts_;
  prometheus::Counter& lines_delivered_;
  prometheus::Counter& bytes_delivered_;
  prometheus::Counter& lines_dropped_;

  httplib::Server server_;
  int port_ = 0;
  std::thread listener_;  // last: runs server_ once Listen started it
};

}  // namespace
}  // namespace brindle::service

extern "C" __attribute__((visibility("default"))) brindle::service::MetricsSink*
brindle_make_metrics_sink(int abi, const char* host, int port,
                          const brindle::service::HealthSource* health, char* error,
                          std::size_t error_size) {
  using brindle::service::CopyText;
  // Nothing may unwind into brindle, whose C++ runtime is not this one.
  try {
    if (abi != brindle::service::kMetricsSinkAbi) {
      CopyText("the metrics module was built for another version of brindle", error, error_size);
      return nullptr;
    }
    auto exporter = std::make_unique<brindle::service::Exporter>(*health);
    std::string why;
    if (!exporter->Listen(host != nullptr ? host : "", port, &why)) {
      CopyText(why, error, error_size);
      return nullptr;
    }
    return exporter.release();
  } catch (const std::exception& e) {
    CopyText(e.what(), error, error_size);
  } catch (...) {
    CopyText("the metrics module failed to start", error, error_size);
  }
  return nullptr;
}

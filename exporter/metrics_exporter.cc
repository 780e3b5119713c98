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
// Anyone who reaches the endpoint must not silence it or take the runner's
// descriptors, memory or threads, so the connections are not cpp-httplib's own
// loop's (one thread each, a per-read time limit, headers of any size, bodies
// read): one thread accepts and reads the requests, within ExporterLimits (a
// fixed number of connections, a time limit and a size limit for the request
// line and headers), and hands a complete request to cpp-httplib, which parses
// and answers it from that text alone, so a body is never read. One request per
// connection.
//
// Threads: the metrics are prometheus-cpp's thread-safe types; the runner
// reports into them from any thread, and no lock of the runner is held while a
// request is read or answered (the health check takes the runner's metrics lock
// for a computation only). The accepting thread and the request threads are
// joined when the sink is destroyed.
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "service/metrics_sink.h"

namespace brindle::service {
namespace {

using Steady = std::chrono::steady_clock;

// Connections the kernel may queue before they are accepted (they cost no
// descriptor until then): a flood that outpaces the accepting thread must not
// make the kernel drop a scraper's connection attempt, which it would retry
// only a second later.
constexpr int kListenBacklog = 1024;

// Milliseconds from now until `deadline`, rounded up, at least 0.
int MillisUntil(Steady::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, std::numeric_limits<int>::max()));
}

// One complete request, read whole before cpp-httplib parses it: its reads end
// there (a body is never read), its writes go to the connection, each within
// the answer's time limit.
class RequestStream final : public httplib::Stream {
 public:
  RequestStream(int fd, std::string request, Steady::time_point write_deadline)
      : fd_(fd), request_(std::move(request)), write_deadline_(write_deadline) {}

  bool is_readable() const override { return read_ < request_.size(); }
  bool is_writable() const override { return WaitWritable(); }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, request_.size() - read_);
    std::memcpy(ptr, request_.data() + read_, n);
    read_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!WaitWritable()) return -1;
    const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip.clear();
    port = 0;
  }
  socket_t socket() const override { return fd_; }

 private:
  bool WaitWritable() const {
    pollfd p{fd_, POLLOUT, 0};
    for (;;) {
      const int n = ::poll(&p, 1, MillisUntil(write_deadline_));
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
    }
  }

  const int fd_;
  const std::string request_;
  std::size_t read_ = 0;
  const Steady::time_point write_deadline_;
};

// cpp-httplib's request parsing, routing and answers, fed one request at a time
// by the exporter's own connection handling.
class Endpoint final : public httplib::Server {
 public:
  void Answer(httplib::Stream& stream) {
    bool closed = false;
    process_request(stream, /*close_connection=*/true, closed, nullptr);
  }
  // The bound socket, now the caller's to listen on and close.
  int TakeListener() { return svr_sock_.exchange(INVALID_SOCKET); }
};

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
  Exporter(const HealthSource& health, const ExporterLimits& limits)
      : health_(health),
        limits_(limits),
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
        lines_dropped_(
            prometheus::BuildCounter()
                .Name("brindle_log_lines_dropped_total")
                .Help("Log lines given up that the job server never took (kept undelivered "
                      "past the age or size limit)")
                .Register(*registry_)
                .Add({})),
        lines_unconfirmed_(
            prometheus::BuildCounter()
                .Name("brindle_log_lines_unconfirmed_total")
                .Help("Log lines sent without a confirmation that the job server took them "
                      "(connection lost after sending, an answer other than 200, 429 or 503); "
                      "never sent again")
                .Register(*registry_)
                .Add({})),
        log_limit_reached_(prometheus::BuildCounter()
                               .Name("brindle_executions_log_limit_reached_total")
                               .Help("Executions whose output reached the job log limit")
                               .Register(*registry_)
                               .Add({})),
        bytes_omitted_(prometheus::BuildCounter()
                           .Name("brindle_log_bytes_omitted_total")
                           .Help("Bytes of job output not sent because of the job log limit")
                           .Register(*registry_)
                           .Add({})),
        values_masked_(prometheus::BuildCounter()
                           .Name("brindle_log_values_masked_total")
                           .Help("Secret values replaced by [MASKED] in log lines")
                           .Register(*registry_)
                           .Add({})) {
    for (const char* handler : {"docker", "python_venv"}) jobs_started_.Add({{"handler", handler}});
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
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Answers being written end now; their descriptors stay open until
      // their threads close them, so no other connection can be hit.
      for (int fd : answering_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    if (wake_[1] >= 0) {
      const char byte = 1;
      (void)!::write(wake_[1], &byte, 1);
    }
    if (acceptor_.joinable()) acceptor_.join();
    for (std::thread& t : request_threads_) t.join();
    for (Request& r : ready_) ::close(r.fd);
    for (int fd : {listener_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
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
    listener_ = server_.TakeListener();
    if (::fcntl(listener_, F_SETFL, ::fcntl(listener_, F_GETFL) | O_NONBLOCK) != 0 ||
        ::listen(listener_, kListenBacklog) != 0 || ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
      *error = std::string("cannot serve the metrics: ") + std::strerror(errno);
      return false;
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
    for (int i = 0; i < std::max(1, limits_.request_threads); ++i)
      request_threads_.emplace_back([this] { AnswerLoop(); });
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
  void LinesUnconfirmed(long long lines) override {
    lines_unconfirmed_.Increment(static_cast<double>(lines));
  }
  void LogLimitReached() override { log_limit_reached_.Increment(); }
  void LogBytesOmitted(long long bytes) override {
    bytes_omitted_.Increment(static_cast<double>(bytes));
  }
  void ValuesMasked(long long count) override {
    values_masked_.Increment(static_cast<double>(count));
  }

 private:
  // A connection whose request is still arriving, or complete and waiting for
  // a request thread.
  struct Request {
    int fd = -1;
    std::string text;
    Steady::time_point deadline;
  };
  enum class ReadState { kWaiting, kComplete, kClosed };

  // Reads what arrived; complete at the blank line that ends the headers, or
  // at the size limit (cpp-httplib then refuses a request without an end).
  ReadState ReadMore(Request& r) const {
    std::array<char, 4096> buf;
    const std::size_t room = static_cast<std::size_t>(limits_.max_request_bytes) - r.text.size();
    const ssize_t n = ::recv(r.fd, buf.data(), std::min(room, buf.size()), 0);
    if (n < 0)
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? ReadState::kWaiting
                                                                       : ReadState::kClosed;
    if (n == 0) return ReadState::kClosed;
    const std::size_t from = r.text.size() < 3 ? 0 : r.text.size() - 3;
    r.text.append(buf.data(), static_cast<std::size_t>(n));
    const std::size_t end = r.text.find("\r\n\r\n", from);
    if (end != std::string::npos) {
      r.text.resize(end + 4);  // what follows would be a body: never looked at
      return ReadState::kComplete;
    }
    return r.text.size() >= static_cast<std::size_t>(limits_.max_request_bytes)
               ? ReadState::kComplete
               : ReadState::kWaiting;
  }

  // Connections held now: arriving, waiting for a request thread, answered.
  std::size_t Held(const std::vector<Request>& arriving) {
    std::lock_guard lock(mu_);
    return arriving.size() + ready_.size() + answering_.size();
  }

  // Takes every waiting connection. At the limit, the oldest connection whose
  // request is still arriving makes room first (a scraper sends its request
  // at once; an idle or slow one had its chance), so no more than the limit is
  // ever held; when every held connection is being answered, the new one is
  // closed at once.
  void AcceptAll(std::vector<Request>& arriving, Steady::time_point* pause_until) {
    const std::size_t limit = static_cast<std::size_t>(std::max(1, limits_.max_connections));
    // A few at a time, so that a flood cannot keep the loop from reading the
    // requests of the connections it holds.
    for (std::size_t taken = 0; taken < limit;) {
      pollfd waiting{listener_, POLLIN, 0};
      if (::poll(&waiting, 1, 0) <= 0) return;
      bool room = Held(arriving) < limit;
      while (!room && !arriving.empty()) {
        Request oldest = std::move(arriving.front());
        arriving.erase(arriving.begin());
        // A request that arrived whole in the meantime is answered, not dropped
        // (it is still held, so the next oldest makes room).
        if (ReadMore(oldest) == ReadState::kComplete) {
          Hand(std::move(oldest));
        } else {
          ::close(oldest.fd);
          room = true;
        }
      }
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK)
          continue;
        // Out of descriptors or memory: the connection waits in the backlog
        // rather than the loop spinning on it.
        *pause_until = Steady::now() + std::chrono::milliseconds(100);
        return;
      }
      ++taken;
      if (!room) {
        ::close(fd);
        continue;
      }
      arriving.push_back(
          Request{fd, std::string(),
                  Steady::now() + std::chrono::milliseconds(limits_.request_timeout_ms)});
    }
  }

  // A complete request goes to the request threads.
  void Hand(Request&& r) {
    {
      std::lock_guard lock(mu_);
      ready_.push_back(std::move(r));
    }
    cv_.notify_one();
  }

  void AcceptLoop() {
    std::vector<Request> arriving;  // oldest first; the same time limit for each
    std::vector<pollfd> polled;
    Steady::time_point pause_until{};
    for (;;) {
      const bool accepting = Steady::now() >= pause_until;
      polled.assign({pollfd{wake_[0], POLLIN, 0}, pollfd{accepting ? listener_ : -1, POLLIN, 0}});
      for (const Request& r : arriving) polled.push_back(pollfd{r.fd, POLLIN, 0});
      int timeout = arriving.empty() ? -1 : MillisUntil(arriving.front().deadline);
      if (!accepting)
        timeout =
            timeout < 0 ? MillisUntil(pause_until) : std::min(timeout, MillisUntil(pause_until));
      if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) break;
      if (polled[0].revents != 0) break;  // stopping

      const Steady::time_point now = Steady::now();
      for (std::size_t i = arriving.size(); i-- > 0;) {
        Request& r = arriving[i];
        ReadState state = ReadState::kWaiting;
        if (polled[i + 2].revents != 0) state = ReadMore(r);
        if (state == ReadState::kWaiting && now >= r.deadline) state = ReadState::kClosed;
        if (state == ReadState::kWaiting) continue;
        if (state == ReadState::kComplete) {
          Hand(std::move(r));
        } else {
          ::close(r.fd);
        }
        arriving.erase(arriving.begin() + static_cast<std::ptrdiff_t>(i));
      }
      if (accepting && (polled[1].revents & POLLIN) != 0) AcceptAll(arriving, &pause_until);
    }
    for (const Request& r : arriving) ::close(r.fd);
  }

  void AnswerLoop() {
    for (;;) {
      Request r;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
        if (stopping_) return;
        r = std::move(ready_.front());
        ready_.pop_front();
        answering_.insert(r.fd);
      }
      RequestStream stream(r.fd, std::move(r.text),
                           Steady::now() + std::chrono::milliseconds(limits_.write_timeout_ms));
      server_.Answer(stream);
      // Closed under the lock: the descriptor is counted as held until it is
      // gone, and the destructor never shuts down a number reused meanwhile.
      std::lock_guard lock(mu_);
      answering_.erase(r.fd);
      ::close(r.fd);
    }
  }

  const HealthSource& health_;
  const ExporterLimits limits_;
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
  prometheus::Counter& lines_unconfirmed_;
  prometheus::Counter& log_limit_reached_;
  prometheus::Counter& bytes_omitted_;
  prometheus::Counter& values_masked_;

  Endpoint server_;
  int port_ = 0;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // written once to stop the accepting thread

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;      // guarded by mu_
  std::deque<Request> ready_;  // guarded by mu_: complete, not yet taken
  std::set<int> answering_;    // guarded by mu_: being answered
  // Last: they run on everything above.
  std::thread acceptor_;
  std::vector<std::thread> request_threads_;
};

}  // namespace
}  // namespace brindle::service

extern "C" __attribute__((visibility("default"))) brindle::service::MetricsSink*
brindle_make_metrics_sink(int abi, const char* host, int port,
                          const brindle::service::ExporterLimits* limits,
                          const brindle::service::HealthSource* health, char* error,
                          std::size_t error_size) {
  using brindle::service::CopyText;
  // Nothing may unwind into brindle, whose C++ runtime is not this one.
  try {
    if (abi != brindle::service::kMetricsSinkAbi) {
      CopyText("the metrics module was built for another version of brindle", error, error_size);
      return nullptr;
    }
    auto exporter = std::make_unique<brindle::service::Exporter>(*health, *limits);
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

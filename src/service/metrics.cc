/*
 * Keeps the running count, fetch times and last error under one mutex and passes reports on to the
 * sink when one is set. An Execution brackets a run: its constructor raises the running count, and
 * its destructor lowers it and reports outcome and duration. Health is measured on the injected
 * clock, while the status line and the sink's fetch time use the wall clock. The sink is given
 * this object as its health source and calls back into the same mutex, which decides where Serve
 * and the destructor may hold it.
 */
#include "service/metrics.h"

#include <cstdio>
#include <utility>

#include "service/metrics_module.h"
#include "util/console.h"
#include "util/quote.h"
#include "util/strings.h"

namespace brindle::service {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// Refuses empty text, signs and spaces, so std::stoi on accepted text finds a number. Callers also
// limit the length, which keeps the value within int.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "2025-01-31T14:05:09Z": the status line is read beside the journal's own
// local times, so it says its zone.
std::string UtcText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Flooring, unlike truncation, keeps the time of day non-negative even for a time before 1970.
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss time{floor<seconds>(t - day)};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return buf;
}

// Keeps the fraction of a second.
double UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

}  // namespace

// "[::1]:9100" gives host ::1 and port 9100, and ":0" gives an empty host and port 0. "::1:9100"
// is refused, because the host left of the last colon still contains colons.
Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const auto bad = [&](const std::string& why) {
    return Error("invalid metrics_listen " + QuoteText(text) + ": " + why);
  };
  ListenAddress out;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    // When the bracket is the last character, the substr below starts exactly at the end and
    // yields an empty view instead of throwing, so "[::1]" gets the ordinary error.
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":")
      return bad("expected [address]:port");
    out.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("expected host:port");
    out.host = std::string(text.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return bad("write an IPv6 address in brackets");
    port = text.substr(colon + 1);
  }
  // Five digits at most means std::stoi sees no more than 99999; a value such as 70000 passes here
  // and is refused by the range check after it.
  if (!AllDigits(port) || port.size() > 5) return bad("the port must be a number up to 65535");
  out.port = std::stoi(std::string(port));
  if (out.port > 65535) return bad("the port must be a number up to 65535");
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (AsciiLower(host) == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form: four numbers, the first 127.
  if (host.substr(0, 4) != "127.") return false;
  int parts = 1;
  std::string_view rest = host.substr(4);
  for (;;) {
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    // The digit and length tests must come before std::stoi, which would throw on other text or on
    // a number too large for int.
    if (!AllDigits(part) || part.size() > 3 || std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  return parts == 4;
}

Metrics::Metrics(const Clock& clock) : clock_(clock), started_(clock.Now()) {}

Metrics::~Metrics() {
  std::unique_ptr<MetricsSink> sink;
  {
    MutexLock lock(mu_);
    // Leaves sink_ null, so a report or port() call after this finds no sink.
    sink = std::move(sink_);
  }
  // Outside the lock: stopping joins the endpoint's threads, and a health
  // request in flight takes the lock.
  sink.reset();
}

// Restarts the grace period that stands in for a first fetch. Until this call the interval is
// zero, so the health rule allows no quiet time at all.
void Metrics::RunnerStarted(Clock::Duration fetch_interval) {
  MutexLock lock(mu_);
  fetch_interval_ = fetch_interval;
  started_ = clock_.Now();
}

Error Metrics::Serve(const ListenAddress& address, const std::string& module_path,
                     const ExporterLimits& limits) {
  // Opened without holding the lock, since the endpoint may ask for health as soon as it runs and
  // Healthy takes the lock. On failure sink_ stays as it was.
  Result<std::unique_ptr<MetricsSink>> sink =
      OpenMetricsSink(module_path, address.host, address.port, limits, *this);
  if (!sink.ok()) return sink.error();
  MutexLock lock(mu_);
  sink_ = std::move(sink).value();
  // Executions that started before the sink existed were counted only in running_, so the sink is
  // given the present number.
  sink_->SetRunningExecutions(static_cast<long long>(running_));
  return Error();
}

int Metrics::port() const {
  MutexLock lock(mu_);
  return sink_ ? sink_->Port() : 0;
}

// Holds a reference, so the Metrics object must outlive each Execution.
Metrics::Execution::Execution(Metrics& metrics) : metrics_(metrics), start_(metrics.clock_.Now()) {
  metrics_.Started();
}

Metrics::Execution::~Execution() {
  const int closed = outcome_.load();
  metrics_.Ended(closed < 0 ? Outcome::kFailed : static_cast<Outcome>(closed),
                 metrics_.clock_.Now() - start_);
}

// The first close wins: the exchange succeeds only while the value is still -1, so a later call
// changes nothing.
void Metrics::Execution::ExecutionClosed(const std::string&, Outcome outcome) {
  int none = -1;
  outcome_.compare_exchange_strong(none, static_cast<int>(outcome));
}

void Metrics::Execution::OutputShaped(bool limit_reached, std::uint64_t bytes_omitted,
                                      std::uint64_t values_masked) {
  if (limit_reached) metrics_.LogLimitReached();
  if (bytes_omitted > 0) metrics_.LogBytesOmitted(bytes_omitted);
  if (values_masked > 0) metrics_.ValuesMasked(values_masked);
}

// A string_view need not end in a null character, so a temporary string supplies one; it lives
// until the sink's call returns.
void Metrics::JobStarted(std::string_view handler) {
  MutexLock lock(mu_);
  if (sink_) sink_->JobStarted(std::string(handler).c_str());
}

// No Execution object existed for this job, so the duration is 0 and the running count is left
// alone.
void Metrics::JobRefused() {
  MutexLock lock(mu_);
  if (sink_) sink_->ExecutionEnded(Outcome::kRefused, 0);
}

void Metrics::Started() {
  MutexLock lock(mu_);
  ++running_;
  if (sink_) sink_->SetRunningExecutions(static_cast<long long>(running_));
}

// Must be paired with an earlier Started: the count is unsigned and would wrap below zero.
void Metrics::Ended(Outcome outcome, Clock::Duration ran) {
  MutexLock lock(mu_);
  --running_;
  if (sink_) {
    sink_->ExecutionEnded(outcome, std::chrono::duration<double>(ran).count());
    sink_->SetRunningExecutions(static_cast<long long>(running_));
  }
}

// An unreachable server changes only last_error_. An answer that is neither a job nor "no job"
// sets last_reached_ and last_error_, so it counts for health but not as a successful fetch.
void Metrics::FetchDone(FetchResult result, std::string_view error) {
  const auto wall = std::chrono::system_clock::now();
  MutexLock lock(mu_);
  if (result != FetchResult::kUnreachable) last_reached_ = clock_.Now();
  if (result == FetchResult::kJob || result == FetchResult::kNoJob) {
    last_ok_ = wall;
  } else {
    // Stays after a later success; CheckHealth shows it only when the runner is overdue.
    last_error_ = std::string(error);
  }
  if (sink_) sink_->FetchDone(result, UnixSeconds(wall));
}

void Metrics::LogPostDone(LogPostResult result, std::size_t lines, std::size_t bytes) {
  MutexLock lock(mu_);
  if (sink_)
    sink_->LogPostDone(result, static_cast<long long>(lines), static_cast<long long>(bytes));
}

void Metrics::LinesDropped(std::size_t lines) {
  MutexLock lock(mu_);
  if (sink_) sink_->LinesDropped(static_cast<long long>(lines));
}

void Metrics::LinesUnconfirmed(std::size_t lines) {
  MutexLock lock(mu_);
  if (sink_) sink_->LinesUnconfirmed(static_cast<long long>(lines));
}

void Metrics::LogLimitReached() {
  MutexLock lock(mu_);
  if (sink_) sink_->LogLimitReached();
}

void Metrics::LogBytesOmitted(std::size_t bytes) {
  MutexLock lock(mu_);
  if (sink_) sink_->LogBytesOmitted(static_cast<long long>(bytes));
}

void Metrics::ValuesMasked(std::size_t count) {
  MutexLock lock(mu_);
  if (sink_) sink_->ValuesMasked(static_cast<long long>(count));
}

Metrics::Health Metrics::CheckHealth() const {
  MutexLock lock(mu_);
  // Three intervals; an interval too long to triple is never overdue.
  constexpr Clock::Duration kForever = Clock::Duration::max();
  // With an interval of 10 s, 30 s of quiet is still healthy and 31 s is not. Comparing against a
  // third of the maximum avoids the overflow that multiplying first could cause.
  const Clock::Duration allowed = fetch_interval_ > kForever / 3 ? kForever : 3 * fetch_interval_;
  const Clock::TimePoint since = last_reached_.value_or(started_);
  const Clock::Duration quiet = clock_.Now() - since;
  if (quiet <= allowed) return {};
  // The text drops fractions of a second but the comparison above does not, so 30.4 s against 30 s
  // is overdue although both print alike.
  const auto text = [](Clock::Duration d) {
    return console::FormatDuration(duration_cast<seconds>(d));
  };
  Health health;
  health.healthy = false;
  health.reason = last_reached_ ? "no fetch has reached the job server for " + text(quiet)
                                : "no fetch has reached the job server since the runner started " +
                                      text(quiet) + " ago";
  health.reason += " (allowed: " + text(allowed) + ")";
  if (!last_error_.empty()) health.reason += "; last error: " + last_error_;
  return health;
}

// The sink's way into CheckHealth, through a caller's buffer. A long reason is cut to fit and
// still null-terminated; the buffer is not written when healthy or when size is 0.
bool Metrics::Healthy(char* reason, std::size_t size) const {
  const Health health = CheckHealth();
  if (!health.healthy && size > 0) std::snprintf(reason, size, "%s", health.reason.c_str());
  return health.healthy;
}

std::string Metrics::StatusLine() const {
  MutexLock lock(mu_);
  return "running executions: " + std::to_string(running_) +
         "; last successful fetch: " + (last_ok_ ? UtcText(*last_ok_) : "none yet");
}

}  // namespace brindle::service

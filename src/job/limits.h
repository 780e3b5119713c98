// Every time limit of the runner in one place, with the values the program
// uses, and beside them the limits on what an answer may make the runner hold;
// the runtime holds one copy of each and hands each component its own. Tests
// make them small (or run them on a fake clock) instead of waiting for the real
// ones or sending the real sizes.
#pragma once

#include <chrono>
#include <cstddef>

#include "util/clock.h"

namespace brindle {

struct TimeLimits {
  using Ms = std::chrono::milliseconds;

  // The poll interval when fetch_frequency is not above zero.
  std::chrono::seconds default_fetch_interval{5};
  // The execution frame's ticker: one flush per period.
  Clock::Duration tick_period = std::chrono::seconds(1);

  // Job-server exchanges, enforced by libcurl in real time. Each covers connect,
  // send, redirects and the answer's headers; a server that accepts and never
  // answers must not hold the runner loop (fetch) or, through the log pipeline's
  // lock, every execution's logging (log post) for ever.
  Ms register_exchange{10'000};  // register and unregister
  Ms fetch{30'000};
  Ms log_post{30'000};
  Ms body_read{60'000};      // reading an answer's body once its headers arrived
  Ms tls_handshake{10'000};  // any exchange, also where no other limit applies

  // The venv executor: how long a program the script left behind may hold its
  // output streams open after the script ended.
  Clock::Duration output_grace = std::chrono::seconds(5);
  // After that, what a job's leftover processes get between SIGTERM and SIGKILL.
  Clock::Duration job_process_grace = std::chrono::seconds(2);
  // A cancelled job's processes: from SIGTERM to SIGKILL.
  Clock::Duration cancel_grace = std::chrono::seconds(5);
  // The Docker executor's pause after removing the container.
  Clock::Duration container_pause = std::chrono::seconds(2);
  // The readiness check's ping (libcurl, real time) and its wait after starting
  // the engine.
  Ms engine_ping{2000};
  Clock::Duration engine_start_wait = std::chrono::seconds(5);
  // How long log lines the job server could not take are kept for another try.
  Clock::Duration undelivered_logs = std::chrono::minutes(5);
  // How long a status entry may wait for room in a full status queue.
  Clock::Duration status_patience = std::chrono::seconds(5);

  // Engine requests (libcurl or the pipe, real time). Inspect, create, start,
  // stop, remove and exec create each get the whole exchange; a pull fails once
  // its progress stream has sent nothing for the idle limit. Attach and wait are
  // not limited: a job may run for hours.
  Ms engine_request{60'000};
  Ms engine_pull_idle{300'000};
};

// The most an answer may make the runner hold, counted after decoding: a larger
// one fails its exchange, and the runner goes on.
struct SizeLimits {
  static constexpr std::size_t kMiB = std::size_t{1} << 20;

  std::size_t job_fetch = 256 * kMiB;  // the body of a job fetch
  // Engine answers read whole (inspect, create, exec create, errors, ...) and
  // each message of a pull's progress stream.
  std::size_t engine_answer = kMiB;
};

}  // namespace brindle

// Every time limit of the runner in one place, with the values the program
// uses; the runtime holds one copy and hands each component its own. Tests make
// them small (or run them on a fake clock) instead of waiting for the real ones.
#pragma once

#include <chrono>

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
  // A cancelled job's processes: from SIGTERM to SIGKILL.
  Clock::Duration cancel_grace = std::chrono::seconds(5);
  // The Docker executor's pause after removing the container.
  Clock::Duration container_pause = std::chrono::seconds(2);
  // The readiness check's ping (libcurl, real time) and its wait after starting
  // the engine.
  Ms engine_ping{2000};
  Clock::Duration engine_start_wait = std::chrono::seconds(5);
  // How long a status entry may wait for room in a full status queue.
  Clock::Duration status_patience = std::chrono::seconds(5);
};

}  // namespace brindle

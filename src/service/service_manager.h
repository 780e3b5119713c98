// What the runner tells the service manager that started it (systemd, in a unit
// of Type=notify): that it is ready, a status line, that its loop is alive (the
// watchdog, when the unit sets WatchdogSec), and that it is stopping.
//
// Only when NOTIFY_SOCKET is set is anything done at all: then libsystemd is
// opened (POSIX; on first use, like libcurl, so that no other command pays for
// mapping it) and its sd_notify carries each message. A library that cannot be
// opened is a WARN record, and the runner goes on without notifying. Windows
// has no such manager: nothing is ever sent there.
//
// Threads: the notifying members are safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/error.h"

namespace brindle::service {

// libsystemd's two entry points, as the platform file finds them.
struct NotifyApi {
  int (*notify)(int unset_environment, const char* state) = nullptr;
  int (*watchdog_enabled)(int unset_environment, std::uint64_t* usec) = nullptr;
};
// Opens libsystemd (POSIX); an error on Windows or when it cannot be opened.
Result<NotifyApi> OpenNotifyApi();

class ServiceManager {
 public:
  // Reads the environment, and opens libsystemd when NOTIFY_SOCKET is set.
  ServiceManager();

  // Started by a service manager that listens.
  bool active() const { return api_.notify != nullptr; }
  // How often the loop must pet the watchdog (half its time-out); zero: no watchdog.
  Clock::Duration watchdog_period() const { return watchdog_period_; }

  void Ready(std::string_view status) const;
  // The status line, and a pet of the watchdog when it is on.
  void Alive(std::string_view status) const;
  void Stopping() const;

 private:
  void Send(const std::string& state) const;

  NotifyApi api_;  // fixed after construction
  Clock::Duration watchdog_period_{};
};

}  // namespace brindle::service

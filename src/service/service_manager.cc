/*
 * Sends readiness, status, watchdog and stop messages to the service manager. The constructor
 * decides once whether notifying is possible; after that each message goes through Send, which
 * does nothing while the API is unset.
 */
#include "service/service_manager.h"

#include <chrono>
#include <cstdlib>

#include "util/console.h"

namespace brindle::service {
namespace {

// A status line is one line of the manager's key=value protocol.
std::string OneLine(std::string_view text) {
  // A newline would begin another assignment: "ok\nSTOPPING=1" becomes "ok STOPPING=1".
  std::string out(text);
  for (char& c : out) {
    if (c == '\n') c = ' ';
  }
  return out;
}

}  // namespace

ServiceManager::ServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (socket == nullptr || *socket == '\0') return;
  Result<NotifyApi> api = OpenNotifyApi();
  if (!api.ok()) {
    console::Warn("Cannot notify the service manager", {{"error", api.error()}});
    return;
  }
  api_ = api.value();
  std::uint64_t usec = 0;
  if (api_.watchdog_enabled(0, &usec) > 0 && usec > 0) {
    // Halved to leave slack for a late loop: a time-out of 30000000 microseconds gives 15 seconds.
    watchdog_period_ = std::chrono::microseconds(usec / 2);
  }
}

void ServiceManager::Send(const std::string& state) const {
  // A manager that stopped listening changes nothing for the runner.
  if (active()) (void)api_.notify(0, state.c_str());
}

void ServiceManager::Ready(std::string_view status) const {
  Send("READY=1\nSTATUS=" + OneLine(status));
}

void ServiceManager::Alive(std::string_view status) const {
  std::string state = "STATUS=" + OneLine(status);
  // Zero means no watchdog, so only the status is sent.
  if (watchdog_period_ > Clock::Duration::zero()) state += "\nWATCHDOG=1";
  Send(state);
}

void ServiceManager::Stopping() const { Send("STOPPING=1"); }

}  // namespace brindle::service

// libsystemd, opened on first use: mapping it and the libraries it pulls in
// (compression, crypto, capabilities) would cost every start of the program,
// while only a runner started by systemd uses it.
#include <dlfcn.h>
#include <systemd/sd-daemon.h>

#include <string>

#include "service/service_manager.h"

namespace brindle::service {

Result<NotifyApi> OpenNotifyApi() {
  // Never closed: the runner notifies until it ends.
  void* lib = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return Error(std::string("cannot load libsystemd: ") +
                 (why != nullptr ? why : "libsystemd.so.0"));
  }
  NotifyApi api;
  api.notify = reinterpret_cast<decltype(&::sd_notify)>(::dlsym(lib, "sd_notify"));
  api.watchdog_enabled =
      reinterpret_cast<decltype(&::sd_watchdog_enabled)>(::dlsym(lib, "sd_watchdog_enabled"));
  if (api.notify == nullptr || api.watchdog_enabled == nullptr) {
    return Error("cannot load libsystemd: libsystemd.so.0 lacks sd_notify or sd_watchdog_enabled");
  }
  return api;
}

}  // namespace brindle::service

// The unregister command: tells the server the runner leaves; the exchange's
// success path empties server-url, token and runnerid.
#include "cmd/commands.h"
#include "config/settings.h"
#include "config/store.h"
#include "server/server_api.h"
#include "util/console.h"

namespace brindle::cmd {

void RunUnregister(Invocation& invocation) {
  const ConfigStore& settings = invocation.runtime.settings();
  const std::string url = settings.getString(settings::kServerUrl);
  if (url.empty()) {
    console::Println("Server URL is not set. Runner is not registered.");
    return;
  }
  const std::string runnerId = settings.getString(settings::kRunnerId);
  const std::string token = settings.getString(settings::kToken);
  if (Error err = invocation.runtime.jobServer().unregisterRunner(url, token, runnerId)) {
    console::Println("failed to unregister: " + err.message());
  }
}

}  // namespace brindle::cmd

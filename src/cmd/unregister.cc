// The unregister command: tells the server the runner leaves; the exchange's
// success path empties server-url, token and runnerid.
#include "cmd/commands.h"
#include "config/store.h"
#include "runner/server_api.h"
#include "util/console.h"

namespace brindle::cmd {

void RunUnregister() {
  const std::string url = Config().getString("server-url");
  if (url.empty()) {
    console::Println("Server URL is not set. Runner is not registered.");
    return;
  }
  const std::string runnerId = Config().getString("runnerid");
  const std::string token = Config().getString("token");
  if (Error err = unregisterRunner(url, token, runnerId)) {
    console::Println("failed to unregister: " + err.message());
  }
}

}  // namespace brindle::cmd

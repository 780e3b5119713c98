// The register command: asks for what the flags left out, makes a runner ID and
// performs the register exchange, whose success path stores the settings.
#include "cmd/commands.h"
#include "cmd/prompt.h"
#include "config/settings.h"
#include "config/store.h"
#include "server/server_api.h"
#include "util/console.h"

namespace brindle::cmd {

void RunRegister(Invocation& invocation, const std::string& tokenFlag) {
  std::string& serverURL = invocation.serverURL;
  if (!invocation.runtime.settings().getString(settings::kServerUrl).empty()) {
    console::Println(
        "Runner is already registered. Please unregister first if you want to register again.");
    return;
  }
  if (serverURL.empty()) serverURL = promptUser("Enter the server URL: ");
  std::string token = tokenFlag;
  if (token.empty()) token = promptSecret("Enter the registration token: ");

  // Without a sound ID there is nothing worth sending or storing.
  Result<std::string> runnerId = NewRunnerID();
  if (!runnerId.ok()) console::Fatal(runnerId.error().message());

  if (Error err =
          invocation.runtime.jobServer().registerRunner(serverURL, token, runnerId.value())) {
    console::Println("Registration failed: " + err.message());
  }
}

}  // namespace brindle::cmd

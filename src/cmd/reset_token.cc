// The reset-token command: replaces the stored token without asking the server.
#include "cmd/commands.h"
#include "cmd/prompt.h"
#include "config/settings.h"
#include "config/store.h"
#include "util/console.h"

namespace brindle::cmd {

void RunResetToken(Invocation& invocation, const std::string& tokenFlag) {
  ConfigStore& settings = invocation.runtime.settings();
  // An empty server URL is how an unregistered runner shows. The test comes before the prompt, so
  // that user is never asked for a token.
  if (settings.getString(settings::kServerUrl).empty()) {
    console::Println(
        "Server URL is not set. Runner is not registered. Please register runner first.");
    return;
  }
  std::string token = tokenFlag;
  // An empty flag counts as absent. The prompt hands back one word at most, unechoed on a
  // terminal.
  if (token.empty()) token = promptSecret("Enter the new token: ");
  settings.set(settings::kToken, token);
  if (Error err = settings.writeSettings()) {
    console::Println("Error saving config: " + err.message());
  }
  console::Println("Token reset successfully!!!");
}

}  // namespace brindle::cmd

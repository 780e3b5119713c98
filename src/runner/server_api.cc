/*
 * Talks to the job server in single HTTP requests and reports every failure as an Error value
 * whose text names what went wrong. Registering and unregistering share one helper that sends the
 * runner's identity and judges only the status; the configuration store is changed after that
 * helper succeeds, so a failed exchange leaves the stored keys as they were. Fetching depends on
 * that store, since it takes its token from there while the caller supplies the runner ID and URL.
 * Runner IDs come from 16 random bytes, drawn from a replaceable source guarded by a mutex.
 */
#include "runner/server_api.h"

#include <mutex>
#include <utility>

#include "config/store.h"
#include "net/http_client.h"
#include "net/job_decoder.h"
#include "net/json_writer.h"
#include "platform/host.h"
#include "util/console.h"
#include "util/strings.h"

namespace brindle {
namespace {

// The JSON writer only ever sees text, which always encodes, so none of these
// exchanges has a marshalling failure to report.

std::string Bearer(const std::string& token) { return "Bearer " + token; }

enum class Exchange { kRegister, kUnregister };

// Both identity exchanges differ only in the path, so their errors read alike and callers tell
// them apart by which one they made. A host name that can't be read ends the exchange before a
// request is built.
Error IdentityExchange(Exchange which, const std::string& serverURL, const std::string& token,
                       const std::string& runnerId) {
  Result<std::string> hostname = platform::HostName();
  if (!hostname.ok()) return Error("failed to get hostname: " + hostname.error().message());

  http::Request request;
  request.method = "POST";
  request.url = serverURL + (which == Exchange::kRegister ? "/runner/register_runner"
                                                          : "/runner/unregister_runner");
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", Bearer(token)}};
  request.body = json::EncodeRunnerIdentity(hostname.value(), runnerId);
  request.timeout = kRegisterTimeout;

  http::Outcome outcome = http::Send(request);
  if (const auto* failure = std::get_if<http::Failure>(&outcome)) {
    return Error((failure->stage == http::FailStage::kBuild ? "failed to create request: "
                                                            : "failed to send request: ") +
                 failure->message);
  }
  // The failure alternative has returned above, so taking the response out of the variant can't
  // throw.
  const long status = std::get<http::Response>(outcome).status;
  if (status != 200) return Error("server returned non-OK status: " + std::to_string(status));
  return Error();
}

// Both success paths end the same way: the first write may create the file,
// the second is the extra write whose outcome does not matter.
void SaveSettings() {
  // A failed save is printed but not passed on: the server has already accepted the change, so the
  // caller still gets success.
  if (Error err = Config().saveConfig()) console::Println("Error saving config: " + err.message());
  (void)Config().writeSettings();
}

std::mutex& RandomMutex() {
  static std::mutex mu;
  return mu;
}
// Hands out a reference to shared state, so it may be used only while RandomMutex is held.
RandomSource& TestRandomSource() {
  static RandomSource source;
  return source;
}

}  // namespace

Result<Job> FetchJob(const std::string& runnerId, const std::string& serverURL) {
  http::Request request;
  request.method = "GET";
  request.url = serverURL + "/job/fetch_job";
  request.headers = {{"Authorization", Bearer(Config().getString("token"))}};
  request.body = json::EncodeRunnerStatus(runnerId);
  request.timeout = http::kFetchTimeout;
  request.read_body = true;

  http::Outcome outcome = http::Send(request);
  if (auto* failure = std::get_if<http::Failure>(&outcome))
    return Error(std::move(failure->message));
  auto& response = std::get<http::Response>(outcome);
  // Tested before the general check, which would otherwise report an idle server as an unexpected
  // status.
  if (response.status == 404) return Error("No Jobs available.");
  if (response.status != 200) {
    return Error("unexpected status code: " + std::to_string(response.status));
  }
  return DecodeJob(response.body);
}

Error registerRunner(const std::string& serverURL, const std::string& token,
                     const std::string& runnerId) {
  if (Error err = IdentityExchange(Exchange::kRegister, serverURL, token, runnerId)) return err;
  console::Println("Runner registered successfully");
  Config().set("token", token);
  Config().set("server-url", serverURL);
  Config().set("runnerid", runnerId);
  SaveSettings();
  return Error();
}

Error unregisterRunner(const std::string& serverURL, const std::string& token,
                       const std::string& runnerId) {
  if (Error err = IdentityExchange(Exchange::kUnregister, serverURL, token, runnerId)) return err;
  console::Println("Runner unregistered successfully");
  Config().set("token", std::string());
  Config().set("runnerid", std::string());
  Config().set("server-url", std::string());
  SaveSettings();
  return Error();
}

std::string FormatRunnerID(const unsigned char (&bytes)[16]) {
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    unsigned char b = bytes[i];
    // The masks keep the random low bits and fix the high ones: 0xFF becomes 0x4F here, and 0xBF
    // at byte 8.
    if (i == 6) b = static_cast<unsigned char>((b & 0x0F) | 0x40);  // version 4
    if (i == 8) b = static_cast<unsigned char>((b & 0x3F) | 0x80);  // RFC 4122 variant
    // Hyphens go in before these bytes, giving groups of 8-4-4-4-12 digits: 32 digits and 4
    // hyphens fill the 36 reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    AppendHex(out, b, 2);
  }
  return out;
}

Result<std::string> NewRunnerID() {
  unsigned char bytes[16];
  RandomSource source;
  {
    std::lock_guard<std::mutex> lock(RandomMutex());
    // The source is copied under the lock and called after its release, so a slow one blocks
    // nobody and one that replaces the source can't deadlock.
    source = TestRandomSource();
  }
  Error err = source ? source(bytes, sizeof bytes) : platform::RandomBytes(bytes, sizeof bytes);
  if (err) return Error("failed to make a runner ID: " + err.message());
  return FormatRunnerID(bytes);
}

void SetRandomSourceForTesting(RandomSource source) {
  std::lock_guard<std::mutex> lock(RandomMutex());
  TestRandomSource() = std::move(source);
}

}  // namespace brindle

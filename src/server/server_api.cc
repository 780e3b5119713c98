/*
 * Turns each exchange with the job server into one http::Request, sends it through the borrowed
 * client and maps the outcome to an Error, a Job or a LogPostAnswer. The outcome holds either a
 * Failure or a Response, so the transport failure is ruled out before a status is read.
 * Registering and unregistering share one exchange and change the settings store only after it
 * succeeds; fetches and log posts then read their token from that store. Runner IDs are made
 * separately, from 16 random bytes whose source a test can replace.
 */
#include "server/server_api.h"

#include <mutex>
#include <utility>

#include "config/settings.h"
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

// A function-local static is built on first use, so the lock works even if it is needed while
// other globals are still being initialised.
std::mutex& RandomMutex() {
  static std::mutex mu;
  return mu;
}
// Read and written only under RandomMutex. An empty function means the OS source.
RandomSource& TestRandomSource() {
  static RandomSource source;
  return source;
}

}  // namespace

JobServerClient::JobServerClient(const http::HttpClient& http, ConfigStore& settings,
                                 TimeLimits limits, SizeLimits sizes)
    : http_(http), settings_(settings), limits_(limits), sizes_(sizes) {}

// The token comes as an argument because at registration the store does not hold it yet:
// registerRunner saves it only after this returns without error.
Error JobServerClient::IdentityExchange(Exchange which, const std::string& serverURL,
                                        const std::string& token,
                                        const std::string& runnerId) const {
  // The host name goes into the request body, so failing to get it ends the exchange before
  // anything is sent.
  Result<std::string> hostname = platform::HostName();
  if (!hostname.ok()) return Error("failed to get hostname: " + hostname.error().message());

  http::Request request;
  request.method = "POST";
  request.url = serverURL + (which == Exchange::kRegister ? "/runner/register_runner"
                                                          : "/runner/unregister_runner");
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", Bearer(token)}};
  request.body = json::EncodeRunnerIdentity(hostname.value(), runnerId);
  request.timeout = limits_.register_exchange;

  http::Outcome outcome = http_.Send(request);
  if (const auto* failure = std::get_if<http::Failure>(&outcome)) {
    return Error((failure->stage == http::FailStage::kBuild ? "failed to create request: "
                                                            : "failed to send request: ") +
                 failure->message);
  }
  const long status = std::get<http::Response>(outcome).status;
  if (status != 200) return Error("server returned non-OK status: " + std::to_string(status));
  return Error();
}

// The first write may create the file, the second is the extra write whose
// outcome does not matter.
void JobServerClient::SaveSettings() {
  // A failed save is printed and not returned: the server has already accepted the exchange, so
  // the caller still gets success.
  if (Error err = settings_.saveConfig()) console::Println("Error saving config: " + err.message());
  (void)settings_.writeSettings();
}

Result<Job> JobServerClient::FetchJob(const std::string& runnerId, const std::string& serverURL,
                                      const CancellationSignal* cancel) const {
  http::Request request;
  request.method = "GET";
  request.url = serverURL + "/job/fetch_job";
  request.headers = {{"Authorization", Bearer(settings_.getString(settings::kToken))}};
  request.body = json::EncodeRunnerStatus(runnerId);
  request.timeout = limits_.fetch;
  // The fetch needs the answer's text for DecodeJob; the other exchanges judge by the status alone
  // and leave this unset.
  request.read_body = true;
  request.body_timeout = limits_.body_read;
  request.body_limit = sizes_.job_fetch;
  // Only the pointer is stored, so the signal must stay alive until Send returns.
  request.cancel = cancel;

  http::Outcome outcome = http_.Send(request);
  // The code kNoAnswer lets the caller tell a silent server from one that answered with an
  // unexpected status, which gets an Error without a code.
  if (auto* failure = std::get_if<http::Failure>(&outcome))
    return Error(ErrorCode::kNoAnswer, std::move(failure->message));
  auto& response = std::get<http::Response>(outcome);
  if (response.status == 404) return Error(ErrorCode::kNotFound, "No Jobs available.");
  if (response.status != 200) {
    return Error("unexpected status code: " + std::to_string(response.status));
  }
  return DecodeJob(response.body);
}

Error JobServerClient::registerRunner(const std::string& serverURL, const std::string& token,
                                      const std::string& runnerId) {
  // Returning here leaves the store untouched, so a refused registration does not overwrite a
  // working token and URL.
  if (Error err = IdentityExchange(Exchange::kRegister, serverURL, token, runnerId)) return err;
  console::Println("Runner registered successfully");
  settings_.set(settings::kToken, token);
  settings_.set(settings::kServerUrl, serverURL);
  settings_.set(settings::kRunnerId, runnerId);
  SaveSettings();
  return Error();
}

Error JobServerClient::unregisterRunner(const std::string& serverURL, const std::string& token,
                                        const std::string& runnerId) {
  // The stored values are emptied only after the server agreed; a failed exchange keeps them.
  if (Error err = IdentityExchange(Exchange::kUnregister, serverURL, token, runnerId)) return err;
  console::Println("Runner unregistered successfully");
  settings_.set(settings::kToken, std::string());
  settings_.set(settings::kRunnerId, std::string());
  settings_.set(settings::kServerUrl, std::string());
  SaveSettings();
  return Error();
}

LogPostAnswer JobServerClient::sendBatchLogsToServer(const std::string& executionID,
                                                     std::string& body) const {
  http::Request request;
  request.method = "POST";
  // Read at every post, as the configuration may name another server by now.
  request.url = settings_.getString(settings::kServerUrl) + "/job/logs";
  request.headers = {{"Authorization", Bearer(settings_.getString(settings::kToken))},
                     {"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.timeout = limits_.log_post;

  const http::Outcome outcome = http_.Send(request);
  // The text is taken back before any return, so the caller can resend it whatever the outcome
  // was.
  body = std::move(*request.body);
  if (const auto* failure = std::get_if<http::Failure>(&outcome)) {
    console::Println((failure->stage == http::FailStage::kBuild
                          ? "Failed to create request: "
                          : "Failed to send logs to server: ") +
                     failure->message);
    // If nothing was sent, a resend cannot duplicate lines. Once some of the request went out, the
    // server may hold them already, so the post counts as done although it was not confirmed.
    return {failure->unsent ? PostResult::kNotTaken : PostResult::kDone,
            service::LogPostResult::kUnreachable};
  }
  // The two fields are chosen independently: 503 gives kNotTaken with kRejected, so the batch may
  // be resent, while 500 gives kDone with kRejected, so it is not.
  const long status = std::get<http::Response>(outcome).status;
  if (status == 200) return {PostResult::kDone, service::LogPostResult::kDelivered};
  console::Println("Server returned non-OK status: " + std::to_string(status));
  // These two answers say the server did not take the request.
  return {status == 429 || status == 503 ? PostResult::kNotTaken : PostResult::kDone,
          service::LogPostResult::kRejected};
}

std::string FormatRunnerID(const unsigned char (&bytes)[16]) {
  std::string out;
  // 32 hex digits and 4 hyphens.
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    unsigned char b = bytes[i];
    // The high half of byte 6 is replaced and the low half stays random: 0xAB becomes 0x0B, then
    // 0x4B.
    if (i == 6) b = static_cast<unsigned char>((b & 0x0F) | 0x40);  // version 4
    // The top two bits of byte 8 become 10 and the other six stay random: 0xFF becomes 0x3F, then
    // 0xBF.
    if (i == 8) b = static_cast<unsigned char>((b & 0x3F) | 0x80);  // RFC 4122 variant
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    AppendHex(out, b, 2);
  }
  return out;
}

Result<std::string> NewRunnerID() {
  unsigned char bytes[16];
  RandomSource source;
  {
    // The source is copied under the lock and called after it is released, so a slow source does
    // not block others and one that sets the hook itself does not deadlock.
    std::lock_guard<std::mutex> lock(RandomMutex());
    source = TestRandomSource();
  }
  // The bytes are uninitialised until the source succeeds, so they are formatted only after the
  // error check.
  Error err = source ? source(bytes, sizeof bytes) : platform::RandomBytes(bytes, sizeof bytes);
  if (err) return Error("failed to make a runner ID: " + err.message());
  return FormatRunnerID(bytes);
}

// A NewRunnerID call that has already copied the old source finishes with it.
void SetRandomSourceForTesting(RandomSource source) {
  std::lock_guard<std::mutex> lock(RandomMutex());
  TestRandomSource() = std::move(source);
}

}  // namespace brindle

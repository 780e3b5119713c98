// The runner's exchanges with the job server: fetch a job, register and
// unregister the runner, post a log batch, and the runner ID made at registration.
//
// Each exchange is one request through the given HTTP client, with no retry.
// Only status 200 is success; the fetch alone reads 404 as "no job waiting". The
// token travels only in the Authorization header and never appears in an error
// text or console line. The token (and, for log posts, the server URL) are read
// from the settings store at every exchange.
//
// Threads: FetchJob and sendBatchLogsToServer may run concurrently (they only
// read the store). registerRunner and unregisterRunner write the store and belong
// to the command's single flow.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "config/store.h"
#include "net/http_client.h"
#include "net/job.h"
#include "server/log_pipeline.h"
#include "job/limits.h"
#include "service/metrics_sink.h"
#include "util/error.h"

namespace brindle {

// What became of one log post: for the pipeline (resend or not) and for the metrics.
struct LogPostAnswer {
  PostResult post;
  service::LogPostResult outcome;
};

class JobServerClient {
 public:
  // Both referents must outlive the client.
  JobServerClient(const http::HttpClient& http, ConfigStore& settings, TimeLimits limits = {},
                  SizeLimits sizes = {});

  // Asks the server for one job. "No Jobs available." (kNotFound) when none is
  // waiting; kNoAnswer when the server never answered. `cancel` (may be null)
  // abandons the exchange.
  Result<Job> FetchJob(const std::string& runnerId, const std::string& serverURL,
                       const CancellationSignal* cancel = nullptr) const;

  // The register exchange. On a 200 answer: prints the success line, stores
  // token, server-url and runnerid and writes the configuration before returning.
  Error registerRunner(const std::string& serverURL, const std::string& token,
                       const std::string& runnerId);
  // The unregister exchange. On a 200 answer: prints the success line, empties the
  // three keys and writes the configuration before returning.
  Error unregisterRunner(const std::string& serverURL, const std::string& token,
                         const std::string& runnerId);

  // Posts one encoded batch (the body json::EncodeBatch writes) to server-url +
  // "/job/logs"; reports failures on standard output. The body is lent: it travels without a
  // copy and holds the same text again on return. The answer's post is kNotTaken
  // when the server did not get any of it or answered 429 or 503.
  LogPostAnswer sendBatchLogsToServer(const std::string& executionID, std::string& body) const;

 private:
  enum class Exchange { kRegister, kUnregister };
  Error IdentityExchange(Exchange which, const std::string& serverURL, const std::string& token,
                         const std::string& runnerId) const;
  // Both success paths end the same way.
  void SaveSettings();

  const http::HttpClient& http_;
  ConfigStore& settings_;
  const TimeLimits limits_;
  const SizeLimits sizes_;
};

// A new random (version 4) UUID in lower-case hyphenated form, from the OS source.
Result<std::string> NewRunnerID();
// The same from 16 given bytes: version and variant bits set, then formatted.
std::string FormatRunnerID(const unsigned char (&bytes)[16]);

// Test hook: the random source NewRunnerID uses; nullptr restores the OS source.
using RandomSource = std::function<Error(unsigned char* out, std::size_t n)>;
void SetRandomSourceForTesting(RandomSource source);

}  // namespace brindle

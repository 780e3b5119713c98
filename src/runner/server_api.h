// The runner's exchanges with the job server: fetch a job, register and
// unregister the runner, and the runner ID made at registration.
//
// Each exchange is one request through the process-wide HTTP layer, with no retry.
// Only status 200 is success; the fetch alone reads 404 as "no job waiting". The
// token travels only in the Authorization header and never appears in an error
// text or console line.
//
// Threads: FetchJob may run beside log posts (both only read the configuration
// store). registerRunner and unregisterRunner write the store and belong to the
// command's single flow.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "net/job.h"
#include "util/error.h"

namespace brindle {

// Register and unregister: connect, send, redirects and the answer's headers.
inline constexpr std::chrono::seconds kRegisterTimeout{10};
// The fetch and the log post use http::kFetchTimeout and http::kLogPostTimeout.

// Asks the server for one job. "No Jobs available." when none is waiting.
Result<Job> FetchJob(const std::string& runnerId, const std::string& serverURL);

// The register exchange. On a 200 answer: prints the success line, stores
// token, server-url and runnerid and writes the configuration before returning.
Error registerRunner(const std::string& serverURL, const std::string& token,
                     const std::string& runnerId);
// The unregister exchange. On a 200 answer: prints the success line, empties the
// three keys and writes the configuration before returning.
Error unregisterRunner(const std::string& serverURL, const std::string& token,
                       const std::string& runnerId);

// A new random (version 4) UUID in lower-case hyphenated form, from the OS source.
Result<std::string> NewRunnerID();
// The same from 16 given bytes: version and variant bits set, then formatted.
std::string FormatRunnerID(const unsigned char (&bytes)[16]);

// Test hook: the random source NewRunnerID uses; nullptr restores the OS source.
using RandomSource = std::function<Error(unsigned char* out, std::size_t n)>;
void SetRandomSourceForTesting(RandomSource source);

}  // namespace brindle

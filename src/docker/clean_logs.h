// Turns an attached exec's multiplexed output into log-ready text: decodes every
// frame, then strips terminal colour sequences, non-ASCII bytes, pip progress
// reports and blank lines, and trims each line.
//
// Threads: the patterns are compiled once and shared read-only; every call works
// on its own data, so calls may run concurrently on different streams.
#pragma once

#include <string>
#include <string_view>

#include "docker/stream.h"
#include "util/error.h"

namespace brindle::docker {

// Reads `reader` to its end (it is not closed) and returns the cleaned text. On a
// decoding or read failure the collected output is dropped and the error returned.
Result<std::string> cleanDockerLogs(Reader& reader);

// The cleaning steps alone, on already collected output.
std::string CleanOutput(std::string output);
// The same steps with each pattern applied by a plain global replacement: slower,
// kept as the reference that tests and the fuzzer hold CleanOutput to.
std::string CleanOutputPlainly(std::string output);

}  // namespace brindle::docker

// Turns an attached exec's multiplexed output into log-ready text: decodes every
// frame, then strips terminal colour sequences, non-ASCII bytes, pip progress
// reports and blank lines, and trims each line.
//
// Threads: the patterns are compiled once and shared read-only; every call works
// on its own data, so calls may run concurrently on different streams.
#pragma once

#include <cstddef>
#include <string>

#include "docker/output_buffer.h"
#include "docker/stream.h"
#include "util/error.h"

namespace brindle::docker {

// Reads `reader` to its end (it is not closed) and appends the cleaned text to
// `output`, after what it holds already, which the cleaning leaves alone: the
// output is decoded into its final place and cleaned there. On a decoding or read
// failure `output` is left as it was and the error returned.
Error cleanDockerLogs(Reader& reader, OutputBuffer& output);
// The same, into a text of its own.
Result<std::string> cleanDockerLogs(Reader& reader);

// The cleaning steps alone, on already collected output, in place: the cleaned
// text is the first `size` bytes at `text` on return, `size` the returned count.
std::size_t CleanInPlace(char* text, std::size_t size);
std::string CleanOutput(std::string output);
// The same steps with each pattern applied by a plain global replacement: slower,
// kept as the reference that tests and the fuzzer hold CleanOutput to.
std::string CleanOutputPlainly(std::string output);

}  // namespace brindle::docker

// Decodes the body of a fetch answer into a Job.
//
// The body must be exactly one JSON value. An object's members are matched to the
// job's fields by key (exact first, then ignoring letter case under Unicode simple
// case folding); unknown members are skipped but still checked; null leaves text
// empty and a list or map absent; a value of the wrong kind fails the decode; a
// repeated key replaces the earlier value except that a second "env_vars" object
// is merged into the first; invalid UTF-8 and unpaired surrogate escapes become
// U+FFFD. The literal null is an empty job. Nesting deeper than kMaxDepth fails.
//
// Threads: a pure function; call it from any thread.
#pragma once

#include <string_view>

#include "net/job.h"
#include "util/error.h"

namespace brindle {

inline constexpr int kMaxJsonDepth = 10000;

Result<Job> DecodeJob(std::string_view body);

}  // namespace brindle

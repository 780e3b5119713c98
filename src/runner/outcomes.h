// How the runner's results fall into the metrics' categories: an execution's
// outcome from its end-marked entry, a fetch's result from what FetchJob
// returned. Pure functions, safe from any thread.
#pragma once

#include <string_view>

#include "net/job.h"
#include "service/metrics_sink.h"
#include "util/error.h"

namespace brindle {

// The executors close every execution with one end-marked entry whose text
// says how it ended; `message` is that text without the marker.
service::Outcome OutcomeOfFinalEntry(std::string_view message);

service::FetchResult FetchResultOf(const Result<Job>& fetched);

}  // namespace brindle

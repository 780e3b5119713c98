// How a fetch's result falls into the metrics' categories, from what FetchJob
// returned. A pure function, safe from any thread.
#pragma once

#include <string_view>

#include "net/job.h"
#include "service/metrics_sink.h"
#include "util/error.h"

namespace brindle {

service::FetchResult FetchResultOf(const Result<Job>& fetched);

}  // namespace brindle

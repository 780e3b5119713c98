// Opening the metrics exporter module (see metrics_sink.h). POSIX: dlopen of
// brindle-metrics.so; Windows: not available, an error.
//
// Threads: safe from any thread; the module, once opened, stays mapped until the
// process ends (a sink's code lives in it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service/metrics_sink.h"
#include "util/error.h"

namespace brindle::service {

// Opens the module at `path` and starts its endpoint on host:port within `limits`.
Result<std::unique_ptr<MetricsSink>> OpenMetricsSink(const std::string& path,
                                                     const std::string& host, int port,
                                                     const ExporterLimits& limits,
                                                     const HealthSource& health);

// Where the module may be, in the order tried: beside the executable (a build
// tree), lib/brindle beside the executable's folder (an installed tree,
// wherever it was installed), and lib/brindle under `install_prefix`, where
// `cmake --install` puts it by default (the program copied elsewhere).
std::vector<std::string> MetricsModuleCandidates(const std::string& executable,
                                                 const std::string& install_prefix);

// The first candidate that exists for the running program; when none does,
// the installed tree's (the load error then names it). Empty where the module
// is not available.
std::string MetricsModulePath();

}  // namespace brindle::service

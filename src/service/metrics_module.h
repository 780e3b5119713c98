// Opening the metrics exporter module (see metrics_sink.h). POSIX: dlopen of
// brindle-metrics.so; Windows: not available, an error.
//
// Threads: safe from any thread; the module, once opened, stays mapped until the
// process ends (a sink's code lives in it).
#pragma once

#include <memory>
#include <string>

#include "service/metrics_sink.h"
#include "util/error.h"

namespace brindle::service {

// Opens the module at `path` and starts its endpoint on host:port within `limits`.
Result<std::unique_ptr<MetricsSink>> OpenMetricsSink(const std::string& path,
                                                     const std::string& host, int port,
                                                     const ExporterLimits& limits,
                                                     const HealthSource& health);

// Where the module is: beside the executable (a build tree), else in
// lib/brindle next to the executable's bin folder (an installed program).
std::string MetricsModulePath();

}  // namespace brindle::service

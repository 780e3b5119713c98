/*
 * On Windows opening a metrics sink always fails with an error, and the module path is an empty
 * string.
 */
#include "service/metrics_module.h"

namespace brindle::service {

Result<std::unique_ptr<MetricsSink>> OpenMetricsSink(const std::string&, const std::string&, int,
                                                     const ExporterLimits&, const HealthSource&) {
  return Error("the metrics endpoint is not available on Windows");
}

std::string MetricsModulePath() { return ""; }

}  // namespace brindle::service

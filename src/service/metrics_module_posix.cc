/*
 * Finds the metrics module on disk and loads it into the process. MetricsModulePath picks a path
 * from the location of the running executable; OpenMetricsSink loads the file at a given path,
 * looks up its factory and has it build the sink. Each failure comes back as an error text.
 */
#include <dlfcn.h>

#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

#include "service/metrics_module.h"

namespace brindle::service {

Result<std::unique_ptr<MetricsSink>> OpenMetricsSink(const std::string& path,
                                                     const std::string& host, int port,
                                                     const ExporterLimits& limits,
                                                     const HealthSource& health) {
  // Local symbols: the module's C++ runtime must not bind to anything of ours.
  // Never closed: the sink's code lives in it.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    // dlerror clears its message once read, so it is called once and the result kept.
    const char* why = ::dlerror();
    return Error(std::string("cannot load the metrics module: ") + (why != nullptr ? why : path));
  }
  auto make = reinterpret_cast<MakeMetricsSinkFn>(::dlsym(module, kMetricsSinkFactory));
  if (make == nullptr) {
    return Error("cannot load the metrics module: " + path + " lacks " + kMetricsSinkFactory);
  }
  // Zero-filled, so a factory that fails without writing a reason yields an empty text.
  std::array<char, 512> error{};
  MetricsSink* sink =
      make(kMetricsSinkAbi, host.c_str(), port, &limits, &health, error.data(), error.size());
  if (sink == nullptr) return Error(std::string(error.data()));
  return std::unique_ptr<MetricsSink>(sink);
}

std::string MetricsModulePath() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "brindle-metrics.so";  // the loader's own search
  const std::vector<std::string> candidates =
      MetricsModuleCandidates(exe.string(), BRINDLE_INSTALL_PREFIX);
  for (const std::string& candidate : candidates) {
    if (fs::exists(candidate, ec)) return candidate;
  }
  // None exists: a path is still returned, leaving the failure to the load. The list must hold two
  // entries.
  return candidates[1];
}

}  // namespace brindle::service

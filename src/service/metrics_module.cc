/*
 * Builds the ordered list of paths where the exporter module may lie, by path arithmetic alone,
 * without checking the disk.
 */
#include "service/metrics_module.h"

#include <filesystem>

namespace brindle::service {

std::vector<std::string> MetricsModuleCandidates(const std::string& executable,
                                                 const std::string& install_prefix) {
  namespace fs = std::filesystem;
  constexpr const char* kName = "brindle-metrics.so";
  const fs::path folder = fs::path(executable).parent_path();
  std::vector<std::string> out = {(folder / kName).string(),
                                  (folder.parent_path() / "lib" / "brindle" / kName).string()};
  if (!install_prefix.empty()) {
    const std::string prefixed = (fs::path(install_prefix) / "lib" / "brindle" / kName).string();
    // An executable in /usr/bin with prefix /usr yields the same lib path twice, so the repeat is
    // left out.
    if (prefixed != out[1]) out.push_back(prefixed);
  }
  return out;
}

}  // namespace brindle::service

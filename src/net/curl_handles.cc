/*
 * Guards libcurl's process-wide start-up with a once-flag.
 */
#include "net/curl_handles.h"

#include <mutex>

namespace brindle::curl {

void GlobalInit() {
  static std::once_flag once;
  // Concurrent callers block until the first finishes.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace brindle::curl

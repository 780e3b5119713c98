// On Windows the program links libcurl directly, so there is nothing to load.
#include <string>

#include "net/curl_handles.h"

namespace brindle::curl {

const std::string& LoadProblem() {
  static const std::string none;
  return none;
}

}  // namespace brindle::curl

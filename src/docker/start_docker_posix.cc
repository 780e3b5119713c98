// On hosts other than Windows the engine is a system service: the runner does not
// start it on the operator's behalf.
#include "docker/readiness.h"

namespace brindle::docker {

Error startDocker() {
  return Error("the Docker engine must be started by the operator on this host");
}

}  // namespace brindle::docker

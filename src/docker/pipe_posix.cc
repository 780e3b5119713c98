// Named pipes are a Windows transport; other hosts refuse npipe endpoints when
// the settings are read, so this is never reached there.
#include "docker/transport.h"

namespace brindle::docker {

Result<std::unique_ptr<Transport>> NewPipeTransport(const ClientSettings&) {
  return Error("protocol not available");
}

}  // namespace brindle::docker

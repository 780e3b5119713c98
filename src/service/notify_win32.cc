/*
 * Always fails on Windows, which leaves a ServiceManager there inactive.
 */
#include "service/service_manager.h"

namespace brindle::service {

Result<NotifyApi> OpenNotifyApi() {
  return Error("there is no service manager to notify on Windows");
}

}  // namespace brindle::service

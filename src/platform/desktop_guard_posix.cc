#include "platform/desktop_guard.h"

namespace brindle::platform {

// Only Windows starts console programs from a desktop shell without a console.
void DesktopStartGuard() {}

}  // namespace brindle::platform

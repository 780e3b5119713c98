#include "platform/memory.h"

namespace brindle::platform {

// The Windows heap decommits free pages by itself.
void BoundHeap() {}
void ReleaseFreeMemory() {}

}  // namespace brindle::platform

#include "platform/memory.h"

// Any C library header defines __GLIBC__ on glibc hosts; without one first, the
// checks below would see it undefined and compile to nothing.
#include <stdlib.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace brindle::platform {

void BoundHeap() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 2);
  // A fixed threshold turns off glibc's rising one, under which freed large
  // blocks (post bodies, output lines) stayed in the arenas.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace brindle::platform

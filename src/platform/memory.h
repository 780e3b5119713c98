// How the runner's heap gives memory back. A runner lives for weeks and its
// jobs come in bursts (a job's output buffered and posted in megabytes, then
// freed): glibc's defaults would keep what a burst took for good, in up to
// eight arenas per core and with a threshold for mapping large blocks that
// rises after each one is freed. BoundHeap fixes both; ReleaseFreeMemory hands
// free pages back once a burst is over.
//
// Threads: BoundHeap once, first in main, before any thread starts;
// ReleaseFreeMemory from any thread.
#pragma once

namespace brindle::platform {

// glibc: at most two arenas (the runner's threads mostly wait), and blocks from
// 256 KiB up mapped on their own and unmapped when freed. Elsewhere nothing.
void BoundHeap();

// glibc: gives the free pages of every arena back to the system. Elsewhere
// nothing.
void ReleaseFreeMemory();

}  // namespace brindle::platform

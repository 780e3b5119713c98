// Host facts: whether this is a Windows build, the machine's host name, and bytes
// from the operating system's cryptographic random source; the process's and
// a thread's standing with the host.
//
// Threads: every call is safe from any thread; they keep no state.
#pragma once

#include <cstddef>
#include <string>

#include "util/error.h"

namespace brindle {

// Host-specific rules (paths, executable search, the engine's endpoint) are
// written as pure functions taking this flag, so tests can run both sides.
#ifdef _WIN32
inline constexpr bool kWindowsHost = true;
#else
inline constexpr bool kWindowsHost = false;
#endif

}  // namespace brindle

namespace brindle::platform {

// The host name as the operating system reports it now.
Result<std::string> HostName();

// Denies every other process of the same user the means to read this one:
// tracing it, its memory and its environment (Linux: not dumpable, so /proc's
// mem, environ and the like, and ptrace, need CAP_SYS_PTRACE). Children keep it
// until they exec. Elsewhere nothing (an error saying so).
Error DenyInspection();

// Lowers the calling thread's processor and disk priority to the host's lowest,
// for work that should take only the time other work leaves: it still runs,
// slowly, on a host that is never idle. Best effort.
void LowerThreadPriority();

// Fills out[0..n) from the OS random source (getrandom on Linux, BCryptGenRandom
// on Windows). Never falls back to a weaker source.
Error RandomBytes(unsigned char* out, std::size_t n);

}  // namespace brindle::platform

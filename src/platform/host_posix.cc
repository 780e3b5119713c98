#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "platform/host.h"

#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/random.h>
#endif

namespace brindle::platform {

Result<std::string> HostName() {
#ifdef HOST_NAME_MAX
  // One byte more than the longest name, for the terminator.
  char buf[HOST_NAME_MAX + 1];
#else
  char buf[256];
#endif
  if (::gethostname(buf, sizeof buf) != 0) {
    return Error(std::string("gethostname: ") + std::strerror(errno));
  }
  buf[sizeof buf - 1] = '\0';  // a truncated name need not be terminated
  return std::string(buf);
}

Error DenyInspection() {
#if defined(__linux__)
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    return Error(std::string("prctl: ") + std::strerror(errno));
  return Error();
#else
  return Error("not available on this host");
#endif
}

Error RandomBytes(unsigned char* out, std::size_t n) {
  while (n > 0) {
#if defined(__linux__)
    // May return fewer bytes than asked or be interrupted by a signal, hence the loop.
    const ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("getrandom: ") + std::strerror(errno));
    }
#else
    // getentropy serves at most 256 bytes per call.
    const std::size_t chunk = n < 256 ? n : 256;
    // A request for 600 bytes takes calls of 256, 256 and 88.
    if (::getentropy(out, chunk) != 0) {
      return Error(std::string("getentropy: ") + std::strerror(errno));
    }
    const ssize_t got = static_cast<ssize_t>(chunk);
#endif
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return Error();
}

void LowerThreadPriority() {
#ifdef __linux__
  // Linux keeps a nice value and an I/O priority per thread.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  (void)::setpriority(PRIO_PROCESS, tid, 19);
  // ioprio_set has no C library wrapper: the best-effort class at its lowest
  // level (the idle class could wait for ever on a busy disk).
  constexpr int kWhoProcess = 1, kClassBestEffort = 2, kClassShift = 13, kLowest = 7;
  (void)::syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(tid),
                  (kClassBestEffort << kClassShift) | kLowest);
#else
  // Elsewhere priorities belong to the whole process: nothing.
#endif
}

}  // namespace brindle::platform

/*
 * Makes directory chains and writes owner-only files with plain POSIX calls, and turns the first
 * failing call into an Error naming the operation and the path asked for. Neither function undoes
 * what it did before a failure.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fd_posix.h"
#include "platform/private_file.h"
#include "platform/system_error.h"

namespace brindle::platform {
Error MakeDirs(const std::string& path) {
  if (path.empty()) return Error("mkdir : No such file or directory");
  struct stat st {};
  // Walk down from the root, making each missing component.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos != path.size() && path[pos] != '/') continue;
    const std::string prefix = path.substr(0, pos);
    // Doubled and trailing slashes add no component: "/a//b/" makes "/a" and "/a//b" and skips
    // "/a/" and "/a//b/".
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    const int err = errno;
    if (err == EEXIST || err == EACCES || err == EROFS) {
      // An existing component is fine as long as it is a directory; for the
      // others the original error is the truthful one.
      if (::stat(prefix.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        return PathErrno("mkdir", path, ENOTDIR);
      }
    }
    return PathErrno("mkdir", path, err);
  }
  return Error();
}

Error WritePrivateFile(const std::string& path, std::string_view content, bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  Fd fd(::open(path.c_str(), flags, 0600));
  if (fd.get() < 0) return PathErrno("open", path, errno);
  // write may take only part of the data, so the rest goes round again.
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErrno("write", path, errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // EINVAL means the target cannot be synced, as with a pipe, and is no failure.
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return PathErrno("sync", path, errno);
  // Release gives up ownership first, so the descriptor is closed once and its result is seen.
  if (::close(fd.Release()) != 0) return PathErrno("close", path, errno);
  return Error();
}

}  // namespace brindle::platform

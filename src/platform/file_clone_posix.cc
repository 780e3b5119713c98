#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/fd_posix.h"
#include "platform/file_clone.h"
#include "platform/system_error.h"

namespace brindle::platform {
namespace {

// Copies the bytes through the kernel where it can, through a buffer elsewhere.
Error CopyData(int in, int out, off_t size, const std::string& from, const std::string& to) {
#ifdef __linux__
  // A reflink shares the blocks (btrfs, XFS); other file systems refuse it at once.
  if (::ioctl(out, FICLONE, in) == 0) return Error();
  off_t done = 0;
  while (done < size) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (done == 0 &&
          (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL))
        break;  // not across these file systems: the plain loop below
      return PathErrno("copy", to, errno);
    }
    if (n == 0) break;  // the source shrank while we copied
    done += n;
  }
  if (done > 0 || size == 0) return Error();
#endif
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErrno("read", from, errno);
    }
    if (n == 0) return Error();
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return PathErrno("write", to, errno);
      }
      off += w;
    }
  }
}

}  // namespace

Error CloneFile(const std::string& from, const std::string& to) {
  Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return PathErrno("open", from, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return PathErrno("stat", from, errno);
  const mode_t mode = st.st_mode & 07777;
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
  if (out.get() < 0) return PathErrno("open", to, errno);
  if (Error err = CopyData(in.get(), out.get(), st.st_size, from, to)) return err;
  // The umask may have narrowed the mode at creation.
  if (::fchmod(out.get(), mode) != 0) return PathErrno("chmod", to, errno);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) return PathErrno("utimes", to, errno);
  return Error();
}

Result<std::string> FileStamp(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return PathErrno("stat", path, errno);
  char buf[192];
  std::snprintf(
      buf, sizeof buf, "%o %lld %llu %lld.%09ld %lld.%09ld %llu:%llu",
      static_cast<unsigned>(st.st_mode), static_cast<long long>(st.st_size),
      static_cast<unsigned long long>(st.st_nlink), static_cast<long long>(st.st_mtim.tv_sec),
      st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec,
      static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
  return std::string(buf);
}

Result<FileLock> FileLock::Acquire(const std::string& path, std::chrono::milliseconds wait,
                                   std::chrono::milliseconds poll) {
  // flock, not fcntl locks: an flock belongs to the open file, so two opens in one
  // process exclude each other as two processes do.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return PathErrno("open", path, errno);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return FileLock(fd);
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      if (err == EWOULDBLOCK) return Error("lock " + path + ": held by another process");
      return PathErrno("lock", path, err);
    }
    std::this_thread::sleep_for(poll);
  }
}

void FileLock::release() {
  // Closing the only descriptor of the open file drops its lock.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

}  // namespace brindle::platform

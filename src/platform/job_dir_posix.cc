/*
 * Opens or makes a marked job directory and writes files into it relative to its open descriptor.
 * Open goes from the base's descriptor to the directory's, then creates or checks the mark through
 * the latter. The returned object owns that descriptor and WriteFile resolves names against it, so
 * renaming the directory does not redirect later writes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/fd_posix.h"
#include "platform/job_dir.h"
#include "platform/system_error.h"

namespace brindle::platform {
struct JobDirectory::Impl {
  Fd dir;
};

JobDirectory::JobDirectory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JobDirectory::JobDirectory(JobDirectory&&) noexcept = default;
JobDirectory& JobDirectory::operator=(JobDirectory&&) noexcept = default;
JobDirectory::~JobDirectory() = default;

Result<JobDirectory> JobDirectory::Open(const std::string& base, const std::string& name) {
  // Errors name the absolute path, as the job's other messages do.
  std::error_code ec;
  const std::string path =
      std::filesystem::absolute(std::filesystem::path(base) / name, ec).lexically_normal().string();
  // Its error is left to the open below, which fails when base is no directory.
  std::filesystem::create_directories(base, ec);
  Fd parent(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return PathErrno("mkdir", path, errno);

  // mkdirat settles in one step who made the directory: the maker writes the mark, anyone else
  // must find it.
  bool made = ::mkdirat(parent.get(), name.c_str(), 0755) == 0;
  if (!made && errno != EEXIST) return PathErrno("mkdir", path, errno);
  // O_NOFOLLOW: a link at the name fails here instead of opening its target.
  Fd dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    // Saved because fstatat may overwrite errno; the lookup only picks a clearer message.
    const int err = errno;
    struct stat st {};
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode))
        return PathError("mkdir", path, "is a symbolic link, not a directory");
      if (!S_ISDIR(st.st_mode)) return PathError("mkdir", path, "exists and is not a directory");
    }
    return PathErrno("mkdir", path, err);
  }
  if (made) {
    // The mark goes in first: a directory without it is never taken for ours.
    Fd mark(::openat(dir.get(), kProjectMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0644));
    if (!mark.valid()) {
      const int err = errno;
      ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
      return PathError("mkdir", path, std::string("cannot mark it: ") + std::strerror(err));
    }
  } else {
    struct stat st {};
    // The mark must be a regular file; a link with its name does not count.
    if (::fstatat(dir.get(), kProjectMark, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return PathError("mkdir", path, "exists and was not made by the runner");
  }
  auto impl = std::make_unique<Impl>();
  impl->dir = std::move(dir);
  return JobDirectory(std::move(impl));
}

Error JobDirectory::WriteFile(const std::string& name, std::string_view content, unsigned mode,
                              const std::string& path) {
  Fd fd(::openat(impl_->dir.get(), name.c_str(),
                 O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return PathErrno("open", path, errno);
  // A file that existed keeps its old bits otherwise; never wider than `mode`.
  struct stat st {};
  // Runs before any content is written. With mode 0644, an old 0755 file drops to 0644 while an
  // old 0600 one stays as it is.
  if (::fstat(fd.get(), &st) == 0 && (st.st_mode & ~mode & 07777) != 0)
    ::fchmod(fd.get(), st.st_mode & mode & 07777);
  while (!content.empty()) {
    const ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErrno("write", path, errno);
    }
    // write may take only part of the content; the rest goes round again.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // Released first so that Fd does not close it again; close can report a delayed write error.
  if (::close(fd.Release()) != 0) return PathErrno("close", path, errno);
  return Error();
}

}  // namespace brindle::platform

/*
 * Makes, fills and removes temporary files through POSIX descriptors. A TempFile owns a path and a
 * descriptor that end separately: Close gives up the descriptor while the file stays on disk under
 * its path, and release unlinks it. A ScratchFile loses its name at creation and lives on as a
 * bare descriptor, with size_ as the position where the next Append writes. In both, -1 in handle_
 * means that no descriptor is held.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "platform/system_error.h"
#include "platform/temp_file.h"

namespace brindle::platform {
namespace {

// `dir`, or the system's temporary directory when it is empty; no slash at the end.
std::string TempBase(const std::string& dir) {
  std::string base = dir;
  if (base.empty()) {
    std::error_code ec;
    base = std::filesystem::temp_directory_path(ec).string();
    // A failed lookup still yields a usable base, so this function has no error to report.
    if (ec || base.empty()) base = "/tmp";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace

Result<TempFile> TempFile::Create(const std::string& dir, std::string_view prefix,
                                  std::string_view suffix) {
  const std::string base = TempBase(dir);
  // The suffix length passed below tells mkostemps where the X's end: prefix "job-" and suffix
  // ".py" give "/tmp/job-XXXXXX.py" with length 3.
  std::string pattern = base + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
  // The call overwrites the X's in place, so it needs a writable, terminated copy; pattern stays
  // intact for the error text.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // Close-on-exec: the runner's descriptors never reach a process it starts.
  const int fd = mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return PathErrno("open", pattern, errno);
  std::string path(buf.data());
  // The engine binds the file into a container whose user may not be ours.
  if (fchmod(fd, 0644) != 0) {
    // Saved first, because close and unlink may overwrite errno.
    const int err = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return PathErrno("chmod", path, err);
  }
  return TempFile(std::move(path), fd);
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {
  // A moved-from string may keep its text; left so, the other object's destructor would unlink the
  // file that now belongs here.
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is closed and unlinked before the new one is taken over; the self test
    // keeps a self-move from deleting its own file.
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

TempFile::~TempFile() { release(); }

void TempFile::release() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
  // Tested apart from the handle: after Close the handle is -1, yet the file still has to go.
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Error TempFile::Write(std::string_view data) {
  if (handle_ < 0) return Error("write " + path_ + ": file already closed");
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErrno("write", path_, errno);
    }
    // A write may take only part: of 10 bytes with 4 taken, the loop goes on with the last 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

Error TempFile::Close() {
  if (handle_ < 0) return Error("close " + path_ + ": file already closed");
  // handle_ becomes -1 before the close, so release won't close the same number again, even when
  // this close fails.
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0) return PathErrno("close", path_, errno);
  return Error();
}

Result<ScratchFile> ScratchFile::Create(const std::string& dir) {
  const std::string base = TempBase(dir);
  std::string pattern = base + "/brindle-output-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // Owner-only (mkostemp's mode), and the name goes at once.
  const int fd = mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) return PathErrno("open", pattern, errno);
  ::unlink(buf.data());
  return ScratchFile(fd);
}

void ScratchFile::release() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
  size_ = 0;
}

Error ScratchFile::Append(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n =
        ::pwrite(static_cast<int>(handle_), data.data(), data.size(), static_cast<off_t>(size_));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("write scratch file: ") + std::strerror(errno));
    }
    // Advanced per partial write, so after an error size_ still counts the bytes that arrived.
    size_ += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Error();
}

Result<std::size_t> ScratchFile::ReadAt(std::uint64_t offset, char* buf, std::size_t n) const {
  for (;;) {
    const ssize_t got = ::pread(static_cast<int>(handle_), buf, n, static_cast<off_t>(offset));
    // Zero means the end of the file; a count below n is passed on as it is, not retried.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return Error(std::string("read scratch file: ") + std::strerror(errno));
  }
}

Error ScratchFile::Truncate(std::uint64_t size) {
  if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) != 0)
    return Error(std::string("truncate scratch file: ") + std::strerror(errno));
  // Changed only on success; after Truncate(40) on 100 bytes, the next Append writes at 40.
  size_ = size;
  return Error();
}

}  // namespace brindle::platform

// Two file-system services for building and copying whole directory trees:
// a file copy that keeps what a copy must keep for an interpreter's byte-code
// cache to stay valid, and an exclusive lock that is released by the system when
// its holder dies.
//
// Threads: safe from any thread. A FileLock is move-only and owned by one thread
// at a time; two FileLocks on the same path conflict even within one process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "util/error.h"

namespace brindle::platform {

// Copies the regular file `from` to the new path `to` (an existing `to` is an
// error). Shares the data blocks where the file system can (a reflink) and copies
// them elsewhere. Keeps the permission bits and the modification time: Python
// checks a cached byte-code file against its source's time and size, so a copy
// with a fresh time would make every import compile again.
Error CloneFile(const std::string& from, const std::string& to);

// What tells the entry at `path` (not followed when it is a link) from any later
// state of it: its kind, mode, size, link count, modification and change times
// and its identity on the volume. The change time moves with every write,
// rename, link or change of mode, and no program can set it back, so an equal
// stamp means an untouched entry. Compare stamps taken on one host only.
Result<std::string> FileStamp(const std::string& path);

// An exclusive lock on a lock file, held until the object is dropped or its
// process ends in any way (a killed holder never leaves it locked). The handle is
// never inherited by child processes.
class FileLock {
 public:
  // Locks `path`, creating the file when missing. While another holder has it,
  // tries again every `poll` until `wait` has passed; then the error reads
  // "lock PATH: held by another process". A zero `wait` tries once.
  static Result<FileLock> Acquire(const std::string& path, std::chrono::milliseconds wait,
                                  std::chrono::milliseconds poll = std::chrono::milliseconds(50));

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();  // unlocks; the lock file stays

 private:
  explicit FileLock(std::intptr_t handle) : handle_(handle) {}
  void release();

  std::intptr_t handle_ = -1;  // a descriptor, or a HANDLE on Windows
};

}  // namespace brindle::platform

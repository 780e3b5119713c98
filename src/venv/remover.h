// Removes the project directories of ended jobs off those jobs' paths. A
// directory is renamed into a folder of the remover's own at once, so its
// execution ID is free again and the job's end waits for nothing, and removed
// there by one thread at the host's lowest priority: deleting a virtual
// environment's thousands of files takes only the time the jobs leave.
//
// The caller removes a directory itself where it cannot be moved, or once
// `max_waiting` wait already, so a busy host cannot pile them up. What an
// earlier runner left in the folder goes first. When the remover goes, what
// still waits is removed by the thread that destroys it, and the folder with it.
// Links inside are removed as links: their targets are never entered.
//
// Threads: Remove is safe from any thread; no Remove may run once the
// destructor has begun.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "util/mutex.h"

namespace brindle {

class DirectoryRemover {
 public:
  static constexpr std::size_t kMaxWaiting = 64;
  // `folder` (made here) should lie on the file system of the directories to
  // remove, and be the remover's alone; where it is not a folder (a link, say)
  // every removal runs on its caller.
  explicit DirectoryRemover(std::string folder, std::size_t max_waiting = kMaxWaiting);
  ~DirectoryRemover();
  DirectoryRemover(const DirectoryRemover&) = delete;
  DirectoryRemover& operator=(const DirectoryRemover&) = delete;

  // Takes `dir` (a directory, a link or nothing at all) out of its place and
  // removes it, now or later.
  void Remove(const std::string& dir);

 private:
  void Run();

  const std::string folder_;
  const std::size_t max_waiting_;
  const std::string prefix_;  // of the moved directories' names
  Mutex mu_;
  std::condition_variable wake_;
  std::deque<std::string> waiting_ GUARDED_BY(mu_);
  std::uint64_t moved_ GUARDED_BY(mu_) = 0;  // numbers the moved directories
  bool stopping_ GUARDED_BY(mu_) = false;
  std::optional<std::thread> thread_;  // none: every removal runs on its caller
};

}  // namespace brindle

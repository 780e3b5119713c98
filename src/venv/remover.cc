#include "venv/remover.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/host.h"
#include "util/thread.h"

namespace brindle {
namespace fs = std::filesystem;

namespace {

void RemoveNow(const std::string& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

DirectoryRemover::DirectoryRemover(std::string folder, std::size_t max_waiting)
    : folder_(std::move(folder)),
      max_waiting_(max_waiting),
      // Not a name an earlier runner's leftovers can have.
      prefix_(std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-") {
  std::error_code ec;
  fs::create_directory(folder_, ec);
  // Only a folder of its own, never one a link points to: its contents are removed.
  if (fs::symlink_status(folder_, ec).type() != fs::file_type::directory) return;
  // An earlier runner's leftovers, removed before anything of this one.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder_, ec)) {
    MutexLock lock(mu_);
    waiting_.push_back(entry.path().string());
  }
  Result<std::thread> started = StartThread([this] { Run(); });
  if (started.ok()) thread_ = std::move(started).value();
}

DirectoryRemover::~DirectoryRemover() {
  std::deque<std::string> left;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    left.swap(waiting_);
  }
  wake_.notify_all();
  for (const std::string& path : left) RemoveNow(path);
  if (!thread_) return;  // nothing was moved into the folder, which may not be ours
  thread_->join();
  std::error_code ignored;
  fs::remove(folder_, ignored);  // only when empty
}

void DirectoryRemover::Remove(const std::string& dir) {
  std::string moved;
  {
    MutexLock lock(mu_);
    if (thread_ && waiting_.size() < max_waiting_)
      moved = (fs::path(folder_) / (prefix_ + std::to_string(++moved_))).string();
  }
  std::error_code ec;
  if (!moved.empty()) fs::rename(dir, moved, ec);
  if (moved.empty() || ec) {
    // A directory that did not move stays in its place: removed there, now.
    if (ec != std::errc::no_such_file_or_directory) RemoveNow(dir);
    return;
  }
  {
    MutexLock lock(mu_);
    waiting_.push_back(std::move(moved));
  }
  wake_.notify_one();
}

void DirectoryRemover::Run() {
  platform::LowerThreadPriority();
  MutexLock lock(mu_);
  for (;;) {
    wake_.wait(lock.native(), [&] {
      mu_.AssertHeld();
      return stopping_ || !waiting_.empty();
    });
    if (waiting_.empty()) return;
    const std::string path = std::move(waiting_.front());
    waiting_.pop_front();
    lock.Unlock();
    RemoveNow(path);
    lock.Lock();
  }
}

}  // namespace brindle

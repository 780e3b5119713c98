/*
 * Keeps created containers in one map under mu_; an entry leaves it only when a removal succeeds
 * or reports not found. RemovalDone marks a failed one as retrying, starts the loop's thread if
 * none runs and raises wake_, so that the loop works out its earliest due time again. The loop and
 * the destructor both remove through TryRemove, which takes mu_ itself and so must be called
 * without it.
 */
#include "docker/container_reaper.h"

#include <algorithm>

#include "util/console.h"
#include "util/thread.h"

namespace brindle::docker {
namespace {

bool gone(const Error& err) { return !err || err.code() == ErrorCode::kNotFound; }

}  // namespace

ContainerReaper::ContainerReaper(const EngineClient& client, const Clock& clock, Options options)
    : client_(client), clock_(clock), options_(options) {}

ContainerReaper::~ContainerReaper() {
  std::thread retries;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    if (wake_) wake_->Raise();
    // Moved out under the lock but joined after its release: RetryLoop needs mu_ to see stopping_
    // and return, so joining with it held would deadlock.
    retries = std::move(retries_);
  }
  if (retries.joinable()) retries.join();
  // The last attempt, for every container still on record.
  std::string left;
  for (const std::string& id : Pending()) {
    if (TryRemove(id)) continue;
    if (!left.empty()) left += ", ";
    left += id;
  }
  if (!left.empty()) console::Warn("Containers not removed", {{"containers", left}});
}

void ContainerReaper::Created(const std::string& id) {
  MutexLock lock(mu_);
  containers_[id] = Entry{};
}

void ContainerReaper::RemovalDone(const std::string& id, const Error& err) {
  MutexLock lock(mu_);
  if (gone(err)) {
    containers_.erase(id);
    return;
  }
  // An id that is not on record is added here, so its failed removal is retried too.
  Entry& entry = containers_[id];
  entry.retrying = true;
  entry.delay = options_.first_retry;
  entry.due = Clock::After(clock_.Now(), entry.delay);
  if (stopping_) return;
  if (!retries_.joinable()) {
    // Without a thread the destructor's attempt is the only one left.
    Result<std::thread> started = StartThread([this] { RetryLoop(); });
    if (started.ok()) retries_ = std::move(started).value();
  }
  if (wake_) wake_->Raise();
}

std::vector<std::string> ContainerReaper::Pending() const {
  MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, entry] : containers_) out.push_back(id);
  return out;
}

bool ContainerReaper::TryRemove(const std::string& id) {
  const Error err = client_.ContainerRemove(id);
  MutexLock lock(mu_);
  const auto it = containers_.find(id);
  if (gone(err)) {
    if (it != containers_.end()) containers_.erase(it);
    console::Info("Removed a container left behind", {{"containerID", id}});
    return true;
  }
  if (it != containers_.end()) {
    // With the default options, failed retries give delays of 4, 8, 16 and 32 s, then 60 s, since
    // 64 exceeds the cap.
    it->second.delay = std::min(it->second.delay * 2, options_.max_retry);
    it->second.due = Clock::After(clock_.Now(), it->second.delay);
  }
  return false;
}

void ContainerReaper::RetryLoop() {
  MutexLock lock(mu_);
  while (!stopping_) {
    auto wake = std::make_shared<CancellationSignal>();
    // Published before mu_ is released, so a change made after the scan below raises the signal
    // this wait uses.
    wake_ = wake;
    // Stays at max when no entry is retrying, leaving the wait to end by wake_.
    Clock::TimePoint due = Clock::TimePoint::max();
    for (const auto& [id, entry] : containers_) {
      if (entry.retrying) due = std::min(due, entry.due);
    }
    lock.Unlock();
    const bool woken = clock_.WaitUntil(*wake, due);
    lock.Lock();
    if (stopping_ || woken) continue;
    const Clock::TimePoint now = clock_.Now();
    std::vector<std::string> ready;
    for (const auto& [id, entry] : containers_) {
      if (entry.retrying && entry.due <= now) ready.push_back(id);
    }
    lock.Unlock();
    for (const std::string& id : ready) TryRemove(id);
    lock.Lock();
  }
}

}  // namespace brindle::docker

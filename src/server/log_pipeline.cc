#include "server/log_pipeline.h"

#include <span>
#include <string>
#include <utility>

#include "net/json_writer.h"
#include "util/console.h"

namespace brindle {
namespace {

// What an entry costs in a post besides its message: the object around it and
// the execution ID it repeats.
constexpr std::size_t kEntryOverhead = 32;
// A buffer keeps at most this much capacity across flushes; a burst beyond it
// gives its memory back once posted.
constexpr std::size_t kKeptCapacity = std::size_t{2} << 20;

}  // namespace

LogBufferManager::LogBufferManager(Sender sender, LogPipelineOptions options)
    : sender_(std::move(sender)), options_(std::move(options)) {}

Clock::TimePoint LogBufferManager::Now() const {
  return options_.clock != nullptr ? options_.clock->Now() : std::chrono::steady_clock::now();
}

std::shared_ptr<LogBufferManager::LogBuffer> LogBufferManager::Find(const std::string& executionID,
                                                                    bool make) {
  MutexLock lock(map_mu_);
  const auto it = buffers_.find(executionID);
  if (it != buffers_.end()) return it->second;
  if (!make) return nullptr;
  return buffers_.emplace(executionID, std::make_shared<LogBuffer>()).first->second;
}

// What the lines waiting in a buffer will cost once encoded, about.
std::size_t LogBufferManager::PendingCost(const LogBuffer& buffer,
                                          const std::string& executionID) const {
  buffer.mu.AssertHeld();
  return buffer.text.size() + buffer.ends.size() * (kEntryOverhead + executionID.size());
}

void LogBufferManager::PublishLocked(LogBuffer& buffer, const std::string& executionID) const {
  buffer.mu.AssertHeld();
  buffer.backlog = buffer.kept_bytes + PendingCost(buffer, executionID);
  buffer.oldest_kept = buffer.kept.empty() ? Clock::Duration::max().count()
                                           : buffer.kept.front().since.time_since_epoch().count();
}

bool LogBufferManager::HasRoom(const LogBuffer& buffer) const {
  if (buffer.backlog.load() < options_.max_kept_bytes) return true;
  // Past the age limit the next flush drops the oldest: waiting longer helps nothing.
  const Clock::Duration::rep oldest = buffer.oldest_kept.load();
  return oldest != Clock::Duration::max().count() &&
         Now() - Clock::TimePoint(Clock::Duration(oldest)) >= options_.max_kept_age;
}

void LogBufferManager::addLog(const std::string& executionID, std::string_view message,
                              bool isLast) {
  const std::shared_ptr<LogBuffer> buffer = Find(executionID, true);
  std::shared_ptr<CancellationSignal> wake;
  {
    MutexLock lock(buffer->mu);
    buffer->text.append(message);
    if (isLast) buffer->text.append(kEndMarker);
    buffer->ends.push_back(buffer->text.size());
    buffer->backlog = buffer->kept_bytes + PendingCost(*buffer, executionID);
    if (buffer->wake && (isLast || buffer->text.size() >= options_.flush_bytes))
      wake = std::move(buffer->wake);
  }
  if (wake) wake->Raise();
}

void LogBufferManager::WatchFlush(const std::string& executionID,
                                  std::shared_ptr<CancellationSignal> wake) {
  const std::shared_ptr<LogBuffer> buffer = Find(executionID, true);
  MutexLock lock(buffer->mu);
  buffer->wake = std::move(wake);
}

bool LogBufferManager::WaitForRoom(const std::string& executionID,
                                   const CancellationSignal& give_up) {
  const std::shared_ptr<LogBuffer> buffer = Find(executionID, false);
  if (!buffer || HasRoom(*buffer)) return true;
  {
    MutexLock lock(buffer->waiters_mu);
    buffer->waiters.push_back(&give_up);
  }
  // Each flush tells the waiters to look again: room appears as posts are
  // delivered, and the age limit is noticed within a tick.
  const bool gave_up = give_up.WaitWhileNot([&] { return HasRoom(*buffer); });
  MutexLock lock(buffer->waiters_mu);
  std::erase(buffer->waiters, &give_up);
  return !gave_up || HasRoom(*buffer);
}

PostResult LogBufferManager::Post(const std::string& executionID, std::string& body,
                                  std::size_t lines) {
  {
    MutexLock lock(posts_mu_);
    post_done_.wait(lock.native(), [&] {
      posts_mu_.AssertHeld();
      return posts_in_flight_ < options_.max_posts_in_flight;
    });
    ++posts_in_flight_;
  }
  const PostResult result = sender_(executionID, body, lines);
  {
    MutexLock lock(posts_mu_);
    --posts_in_flight_;
  }
  post_done_.notify_one();
  return result;
}

void LogBufferManager::TrimKeptLocked(const std::string& executionID, LogBuffer& buffer) {
  buffer.mu.AssertHeld();
  const Clock::TimePoint now = Now();
  // Output waits at max_kept_bytes (WaitForRoom); what escaping blows up beyond
  // twice that is dropped all the same, so memory stays bounded.
  const std::size_t hard_limit = 2 * options_.max_kept_bytes;
  std::size_t dropped = 0;
  while (!buffer.kept.empty() && (buffer.kept_bytes > hard_limit ||
                                  now - buffer.kept.front().since >= options_.max_kept_age)) {
    dropped += buffer.kept.front().lines;
    buffer.kept_bytes -= buffer.kept.front().body.size();
    buffer.kept.pop_front();
  }
  if (dropped > 0) {
    console::Warn("Log lines dropped undelivered",
                  {{"executionID", executionID}, {"count", static_cast<std::int64_t>(dropped)}});
    if (options_.on_dropped) options_.on_dropped(dropped);
  }
}

void LogBufferManager::flushLogs(const std::string& executionID) {
  const std::shared_ptr<LogBuffer> found = Find(executionID, false);
  if (!found) return;
  LogBuffer& buffer = *found;
  MutexLock lock(buffer.mu);
  // One flush of an execution at a time keeps its posts in order.
  buffer.flush_done.wait(lock.native(), [&] {
    buffer.mu.AssertHeld();
    return !buffer.flushing;
  });
  buffer.flushing = true;

  // Older lines first: while a kept post is still not taken, newer ones queue
  // up behind it. The posts go out without the lock; only this flush takes
  // kept posts away, so the front stays put meanwhile.
  bool sending = true;
  while (sending && !buffer.kept.empty()) {
    KeptPost& post = buffer.kept.front();
    lock.Unlock();
    sending = Post(executionID, post.body, post.lines) != PostResult::kNotTaken;
    lock.Lock();
    if (sending) {
      buffer.kept_bytes -= post.body.size();
      buffer.kept.pop_front();
    }
  }

  // The lines added so far; later ones wait for the next flush. A closed log
  // (end-marked last line) will not be refilled: its buffer gives its memory back.
  std::string text;
  std::vector<std::size_t> ends;
  const bool closed = std::string_view(buffer.text).ends_with(kEndMarker);
  if (buffer.text.capacity() <= kKeptCapacity && !closed) text.reserve(buffer.text.capacity());
  text.swap(buffer.text);
  ends.swap(buffer.ends);
  PublishLocked(buffer, executionID);
  lock.Unlock();

  if (!ends.empty()) {
    std::vector<std::string_view> views;
    views.reserve(ends.size());
    std::size_t begin = 0;
    for (std::size_t end : ends) {
      views.emplace_back(text.data() + begin, end - begin);
      begin = end;
    }
    const std::span<const std::string_view> all(views);
    std::size_t first = 0;
    while (first < all.size()) {
      std::size_t last = first;
      std::size_t bytes = 0;
      while (last < all.size()) {
        const std::size_t cost = all[last].size() + kEntryOverhead + executionID.size();
        if (last > first && bytes + cost > options_.max_post_bytes) break;
        bytes += cost;
        ++last;
      }
      std::string body = json::EncodeBatch(executionID, all.subspan(first, last - first));
      if (last == all.size()) {
        // Every line is encoded: their text is free before the post goes out,
        // so a huge entry is not held twice while it travels.
        std::vector<std::string_view>().swap(views);
        std::string().swap(text);
      }
      if (sending && Post(executionID, body, last - first) == PostResult::kNotTaken)
        sending = false;
      if (!sending) {
        lock.Lock();
        buffer.kept_bytes += body.size();
        buffer.kept.push_back(KeptPost{std::move(body), last - first, Now()});
        lock.Unlock();
      }
      first = last;
    }
  }

  lock.Lock();
  TrimKeptLocked(executionID, buffer);
  PublishLocked(buffer, executionID);
  buffer.flushing = false;
  lock.Unlock();
  buffer.flush_done.notify_all();
  MutexLock waiters(buffer.waiters_mu);
  for (const CancellationSignal* waiter : buffer.waiters) waiter->Notify();
}

bool LogBufferManager::hasBuffer(const std::string& executionID) {
  return Find(executionID, false) != nullptr;
}

bool LogBufferManager::HasUndelivered(const std::string& executionID) {
  const std::shared_ptr<LogBuffer> buffer = Find(executionID, false);
  if (!buffer) return false;
  MutexLock lock(buffer->mu);
  return !buffer->ends.empty() || !buffer->kept.empty();
}

}  // namespace brindle

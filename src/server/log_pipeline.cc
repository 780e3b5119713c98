#include "server/log_pipeline.h"

#include <algorithm>
#include <string>
#include <utility>

#include "net/json_writer.h"
#include "util/console.h"

namespace brindle {
namespace {

// What an entry costs in a post besides its message, as max_post_bytes counts
// it: the object around it and the execution ID it repeats.
constexpr std::size_t kEntryOverhead = 32;
// Delivered bodies kept for the next posts of any execution: fresh memory costs
// a page fault per page as a body fills, and posts in flight are few.
constexpr std::size_t kSpareBodies = 8;

}  // namespace

LogBufferManager::LogBufferManager(Sender sender, LogPipelineOptions options)
    : sender_(std::move(sender)), options_(std::move(options)) {}

Clock::TimePoint LogBufferManager::Now() const {
  return options_.clock != nullptr ? options_.clock->Now() : std::chrono::steady_clock::now();
}

std::shared_ptr<LogBufferManager::LogBuffer> LogBufferManager::Find(const std::string& executionID,
                                                                    bool make) {
  {
    // Every line of every execution looks its buffer up: readers share the map.
    ReaderLock lock(map_mu_);
    const auto it = buffers_.find(executionID);
    if (it != buffers_.end()) return it->second;
  }
  if (!make) return nullptr;
  WriterLock lock(map_mu_);
  return buffers_.try_emplace(executionID, std::make_shared<LogBuffer>(executionID)).first->second;
}

void LogBufferManager::PublishLocked(LogBuffer& buffer) const {
  buffer.mu.AssertHeld();
  // Relaxed: a wait for room looks again after each flush's notification,
  // which the lock of the waiter's signal orders after these stores.
  constexpr auto kRelaxed = std::memory_order_relaxed;
  buffer.backlog.store(buffer.kept_bytes + buffer.posting_bytes + buffer.open_bytes, kRelaxed);
  buffer.unposted.store(buffer.watched ? buffer.open_bytes + buffer.posting_bytes : 0, kRelaxed);
  buffer.oldest_kept.store(buffer.kept.empty()
                               ? Clock::Duration::max().count()
                               : buffer.kept.front().since.time_since_epoch().count(),
                           kRelaxed);
}

std::string LogBufferManager::TakeBody() {
  {
    MutexLock lock(spare_mu_);
    if (!spare_bodies_.empty()) {
      std::string body = std::move(spare_bodies_.back());
      spare_bodies_.pop_back();
      return body;
    }
  }
  std::string body;
  body.reserve(BodyCapacity());
  return body;
}

void LogBufferManager::GiveBackBody(std::string body) {
  // Only a body of the usual size: a huge entry's memory goes back at once.
  if (body.capacity() > 2 * BodyCapacity()) return;
  body.clear();
  MutexLock lock(spare_mu_);
  if (spare_bodies_.size() < kSpareBodies) spare_bodies_.push_back(std::move(body));
}

std::size_t LogBufferManager::BodyCapacity() const {
  // Room for what a busy execution's flush takes, so a body rarely moves.
  return std::min(options_.max_post_bytes, options_.flush_bytes + options_.flush_bytes / 4);
}

bool LogBufferManager::HasRoom(const LogBuffer& buffer) const {
  // The pace, which counts only while a flusher watches: without one nothing
  // would end this wait before the execution's end.
  if (buffer.unposted.load() >= options_.pace_bytes) return false;
  if (buffer.backlog.load() < options_.max_kept_bytes) return true;
  // Past the age limit the next flush drops the oldest: waiting longer helps nothing.
  const Clock::Duration::rep oldest = buffer.oldest_kept.load();
  return oldest != Clock::Duration::max().count() &&
         Now() - Clock::TimePoint(Clock::Duration(oldest)) >= options_.max_kept_age;
}

void LogBufferManager::AppendLocked(LogBuffer& buffer, const std::string& executionID,
                                    std::string_view message, bool isLast) {
  buffer.mu.AssertHeld();
  const std::string_view suffix = isLast ? kEndMarker : std::string_view();
  const std::size_t cost = message.size() + suffix.size() + kEntryOverhead + executionID.size();
  if (buffer.open.empty() ||
      (buffer.open.back().lines > 0 && buffer.open.back().cost + cost > options_.max_post_bytes)) {
    std::string& body = buffer.open.emplace_back().body;
    body = TakeBody();
    buffer.builder.Open(body);
    buffer.open_bytes += buffer.builder.open_size();
  }
  OpenPost& post = buffer.open.back();
  const std::size_t before = post.body.size();
  buffer.builder.Add(post.body, post.lines == 0, message, suffix);
  buffer.open_bytes += post.body.size() - before;
  ++post.lines;
  post.cost += cost;
}

void LogBufferManager::addLog(const std::string& executionID, std::string_view message,
                              bool isLast) {
  AddEntries(executionID, {&message, 1}, isLast);
}

void LogBufferManager::addLogs(const std::string& executionID,
                               std::span<const std::string_view> messages) {
  if (!messages.empty()) AddEntries(executionID, messages, false);
}

void LogBufferManager::AddEntries(const std::string& executionID,
                                  std::span<const std::string_view> messages, bool lastIsLast) {
  const std::shared_ptr<LogBuffer> buffer = Find(executionID, true);
  std::shared_ptr<CancellationSignal> wake;
  {
    MutexLock lock(buffer->mu);
    for (std::size_t i = 0; i < messages.size(); ++i)
      AppendLocked(*buffer, executionID, messages[i], lastIsLast && i + 1 == messages.size());
    buffer->end_open |= lastIsLast;
    PublishLocked(*buffer);
    if (buffer->wake && FlushDueLocked(*buffer)) wake = std::move(buffer->wake);
  }
  if (wake) wake->Raise();
}

bool LogBufferManager::FlushDueLocked(const LogBuffer& buffer) const {
  buffer.mu.AssertHeld();
  return buffer.end_open || buffer.open_bytes >= options_.flush_bytes;
}

void LogBufferManager::WatchFlush(const std::string& executionID,
                                  std::shared_ptr<CancellationSignal> wake) {
  const std::shared_ptr<LogBuffer> buffer = Find(executionID, true);
  {
    MutexLock lock(buffer->mu);
    buffer->watched = wake != nullptr;
    PublishLocked(*buffer);
    // Lines added while the flusher was busy may have made a flush due already.
    if (wake == nullptr || !FlushDueLocked(*buffer)) {
      buffer->wake = std::move(wake);
      wake = nullptr;
    }
  }
  if (wake) {
    wake->Raise();
  } else {
    NotifyWaiters(*buffer);  // a wait for pacing ends with the flusher
  }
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

  // The lines added so far, each post's body whole but for its end; later
  // lines wait for the next flush.
  std::deque<OpenPost> posts;
  posts.swap(buffer.open);
  buffer.posting_bytes = buffer.open_bytes;
  buffer.open_bytes = 0;
  buffer.end_open = false;
  PublishLocked(buffer);
  lock.Unlock();

  for (OpenPost& post : posts) {
    const std::size_t counted = post.body.size();  // as open_bytes counted it
    json::BatchBuilder::Close(post.body);
    if (sending && Post(executionID, post.body, post.lines) == PostResult::kNotTaken)
      sending = false;
    lock.Lock();
    buffer.posting_bytes -= counted;
    if (!sending) {
      buffer.kept_bytes += post.body.size();
      buffer.kept.push_back(KeptPost{std::move(post.body), post.lines, Now()});
    }
    PublishLocked(buffer);
    lock.Unlock();
    if (sending) GiveBackBody(std::move(post.body));
  }

  lock.Lock();
  TrimKeptLocked(executionID, buffer);
  PublishLocked(buffer);
  buffer.flushing = false;
  lock.Unlock();
  buffer.flush_done.notify_all();
  NotifyWaiters(buffer);
}

void LogBufferManager::NotifyWaiters(LogBuffer& buffer) {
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
  return !buffer->open.empty() || !buffer->kept.empty();
}

}  // namespace brindle

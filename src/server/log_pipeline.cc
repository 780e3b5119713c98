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
constexpr std::size_t kKeptCapacity = std::size_t{16} << 20;

}  // namespace

LogBufferManager::LogBufferManager(Sender sender, LogPipelineOptions options)
    : sender_(std::move(sender)), options_(std::move(options)) {}

Clock::TimePoint LogBufferManager::Now() const {
  return options_.clock != nullptr ? options_.clock->Now() : std::chrono::steady_clock::now();
}

void LogBufferManager::addLog(const std::string& executionID, std::string_view message,
                              bool isLast) {
  std::lock_guard<std::mutex> lock(mu_);
  LogBuffer& buffer = buffers_[executionID];
  buffer.text.append(message);
  if (isLast) buffer.text.append(kEndMarker);
  buffer.ends.push_back(buffer.text.size());
  if (isLast && buffer.end_wake) {
    buffer.end_wake->Raise();
    buffer.end_wake.reset();
  }
}

void LogBufferManager::WatchEndMarker(const std::string& executionID,
                                      std::shared_ptr<CancellationSignal> wake) {
  std::lock_guard<std::mutex> lock(mu_);
  buffers_[executionID].end_wake = std::move(wake);
}

bool LogBufferManager::SendKeptLocked(const std::string& executionID, LogBuffer& buffer) {
  while (!buffer.kept.empty()) {
    KeptPost& post = buffer.kept.front();
    if (sender_(executionID, post.body, post.lines) == PostResult::kNotTaken) return false;
    buffer.kept_bytes -= post.body.size();
    buffer.kept.pop_front();
  }
  return true;
}

void LogBufferManager::KeepLocked(LogBuffer& buffer, std::string body, std::size_t lines) {
  buffer.kept_bytes += body.size();
  buffer.kept.push_back(KeptPost{std::move(body), lines, Now()});
}

void LogBufferManager::TrimKeptLocked(const std::string& executionID, LogBuffer& buffer) {
  const Clock::TimePoint now = Now();
  std::size_t dropped = 0;
  while (!buffer.kept.empty() && (buffer.kept_bytes > options_.max_kept_bytes ||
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
  // The lock stays held through the posts: one post in flight at a time, and a
  // line added meanwhile waits for the next flush, which keeps delivery in order.
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = buffers_.find(executionID);
  if (it == buffers_.end()) return;
  LogBuffer& buffer = it->second;

  // Older lines first: while a kept post is still not taken, newer ones queue
  // up behind it.
  bool sending = SendKeptLocked(executionID, buffer);
  if (!buffer.ends.empty()) {
    views_.clear();
    std::size_t begin = 0;
    for (std::size_t end : buffer.ends) {
      views_.emplace_back(buffer.text.data() + begin, end - begin);
      begin = end;
    }
    const std::span<const std::string_view> all(views_);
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
        // Every line is encoded: the buffer is free before the post goes out,
        // so a huge entry is not held twice while it travels. A closed log
        // (end-marked last line) gives all its memory back: its buffer stays
        // filed for good and will not be refilled.
        const bool closed = std::string_view(buffer.text).ends_with(kEndMarker);
        buffer.text.clear();
        buffer.ends.clear();
        if (closed || buffer.text.capacity() > kKeptCapacity) std::string().swap(buffer.text);
        if (closed || buffer.ends.capacity() > kKeptCapacity / 64)
          std::vector<std::size_t>().swap(buffer.ends);
        views_.clear();
      }
      if (sending && sender_(executionID, body, last - first) == PostResult::kNotTaken)
        sending = false;
      if (!sending) KeepLocked(buffer, std::move(body), last - first);
      first = last;
    }
    if (views_.capacity() > kKeptCapacity / 16) std::vector<std::string_view>().swap(views_);
  }
  TrimKeptLocked(executionID, buffer);
}

bool LogBufferManager::hasBuffer(const std::string& executionID) {
  std::lock_guard<std::mutex> lock(mu_);
  return buffers_.count(executionID) != 0;
}

bool LogBufferManager::HasUndelivered(const std::string& executionID) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto it = buffers_.find(executionID);
  return it != buffers_.end() && (!it->second.ends.empty() || !it->second.kept.empty());
}

}  // namespace brindle

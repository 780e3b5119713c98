#include "server/log_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server_test_util.h"
#include "support/fake_clock.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using Batch = std::pair<std::string, std::vector<LogEntry>>;

// The entries of a posted body, as the server reads them.
std::vector<LogEntry> Decode(const std::string& body) {
  std::vector<LogEntry> out;
  const nlohmann::json doc = nlohmann::json::parse(body);
  for (const auto& e : doc.at("logs")) {
    out.push_back({e.at("executionID").get<std::string>(), e.at("message").get<std::string>()});
  }
  return out;
}

// A sender that records every batch it is given.
class Recorder {
 public:
  LogBufferManager::Sender sender() {
    return [this](const std::string& id, std::string& body, std::size_t) {
      std::lock_guard<std::mutex> lock(mu_);
      batches_.emplace_back(id, Decode(body));
      return PostResult::kDone;
    };
  }
  std::vector<Batch> batches() {
    std::lock_guard<std::mutex> lock(mu_);
    return batches_;
  }

 private:
  std::mutex mu_;
  std::vector<Batch> batches_;
};

std::vector<std::string> Messages(const std::vector<LogEntry>& logs) {
  std::vector<std::string> out;
  for (const LogEntry& e : logs) out.push_back(e.Message);
  return out;
}

const std::string kMarker(kEndMarker);

TEST(LogPipelineTest, FlushOfUnknownExecutionSendsNothingAndMakesNoBuffer) {
  Recorder rec;
  LogBufferManager manager(rec.sender());
  manager.flushLogs("never-logged");
  EXPECT_TRUE(rec.batches().empty());
  EXPECT_FALSE(manager.hasBuffer("never-logged"));
}

TEST(LogPipelineTest, OneBatchPerNonEmptyFlushWithMarkedLines) {
  Recorder rec;
  LogBufferManager manager(rec.sender());
  manager.addLog("e", "first", false);
  manager.addLog("e", "", true);
  manager.addLog("e", "cleanup failed", true);
  manager.flushLogs("e");
  manager.flushLogs("e");  // finds the buffer empty

  const auto batches = rec.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].first, "e");
  EXPECT_EQ(Messages(batches[0].second),
            (std::vector<std::string>{"first", kMarker, "cleanup failed" + kMarker}));
  EXPECT_EQ(kMarker, std::string("\0EOF\0", 5));
  EXPECT_TRUE(manager.hasBuffer("e"));  // emptied, not removed

  manager.addLog("e", "after", false);  // the same buffer goes on
  manager.flushLogs("e");
  ASSERT_EQ(rec.batches().size(), 2u);
  EXPECT_EQ(Messages(rec.batches()[1].second), std::vector<std::string>{"after"});
}

TEST(LogPipelineTest, ExecutionsNeverShareABatchAndKeepTheirOrder) {
  Recorder rec;
  LogBufferManager manager(rec.sender());
  manager.addLog("a", "a1", false);
  manager.addLog("b", "b1", false);
  manager.addLog("a", "a2", false);
  manager.flushLogs("a");
  manager.addLog("a", "a3", false);
  manager.addLog("b", "b2", false);
  manager.flushLogs("a");
  manager.flushLogs("b");

  const auto batches = rec.batches();
  ASSERT_EQ(batches.size(), 3u);
  EXPECT_EQ(batches[0].first, "a");
  EXPECT_EQ(Messages(batches[0].second), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(batches[1].first, "a");
  EXPECT_EQ(Messages(batches[1].second), std::vector<std::string>{"a3"});
  EXPECT_EQ(batches[2].first, "b");
  EXPECT_EQ(Messages(batches[2].second), (std::vector<std::string>{"b1", "b2"}));
  for (const auto& [id, logs] : batches) {
    for (const LogEntry& e : logs) EXPECT_EQ(e.ExecutionID, id);
  }
}

// Producers and flushers of many executions at once while each post is slow:
// every line arrives once, in order, in a batch of its own execution, and no two
// posts overlap.
TEST(LogPipelineTest, ConcurrentAddAndFlushLoseNothingAndKeepOrder) {
  constexpr int kExecutions = 8;
  constexpr int kLines = 1000;
  std::atomic<int> in_flight{0};
  std::atomic<int> max_in_flight{0};
  std::mutex mu;
  std::vector<Batch> batches;
  std::map<std::string, int> posting;  // guarded by mu: posts in flight per execution
  bool overlapped = false;             // guarded by mu
  LogBufferManager manager(
      [&](const std::string& id, std::string& body, std::size_t) {
        const std::vector<LogEntry> logs = Decode(body);
        {
          std::lock_guard<std::mutex> lock(mu);
          overlapped |= ++posting[id] > 1;
        }
        const int now = ++in_flight;
        int seen = max_in_flight.load();
        while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        {
          std::lock_guard<std::mutex> lock(mu);
          batches.emplace_back(id, logs);
          --posting[id];
        }
        --in_flight;
        return PostResult::kDone;
      },
      LogPipelineOptions{.max_posts_in_flight = 3});

  // Flushers keep ticking until every producer is done, so posts of different
  // executions run side by side while lines keep coming.
  std::atomic<int> producers_left{kExecutions * 2};
  std::vector<std::thread> threads;
  for (int e = 0; e < kExecutions; ++e) {
    const std::string id = "exec-" + std::to_string(e);
    // Two producers per execution: each one's lines must stay in its own order.
    for (int p = 0; p < 2; ++p) {
      threads.emplace_back([&manager, &producers_left, id, p] {
        for (int i = 0; i < kLines; ++i) {
          manager.addLog(id, "p" + std::to_string(p) + ":" + std::to_string(i), false);
          if (i % 50 == 0) std::this_thread::yield();
        }
        --producers_left;
      });
    }
    threads.emplace_back([&manager, &producers_left, id] {
      while (producers_left.load() > 0) {
        manager.flushLogs(id);
        std::this_thread::yield();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int e = 0; e < kExecutions; ++e) {
    const std::string id = "exec-" + std::to_string(e);
    manager.addLog(id, "done", true);
    manager.flushLogs(id);
  }

  EXPECT_LE(max_in_flight.load(), 3) << "the bound on posts in flight";
  EXPECT_FALSE(overlapped) << "an execution's posts go one after another";
  for (int e = 0; e < kExecutions; ++e) {
    const std::string id = "exec-" + std::to_string(e);
    int next[2] = {0, 0};
    std::vector<std::string> tail;
    for (const auto& [batch_id, logs] : batches) {
      if (batch_id != id) continue;
      EXPECT_FALSE(logs.empty());
      for (const LogEntry& entry : logs) {
        ASSERT_EQ(entry.ExecutionID, id);
        const std::string& m = entry.Message;
        if (m == "done" + kMarker) {
          tail.push_back(m);
          continue;
        }
        ASSERT_TRUE(tail.empty()) << "line after the end-marked line: " << m;
        const int p = m[1] - '0';
        ASSERT_EQ(m, "p" + std::to_string(p) + ":" + std::to_string(next[p])) << id;
        ++next[p];
      }
    }
    EXPECT_EQ(next[0], kLines) << id;
    EXPECT_EQ(next[1], kLines) << id;
    EXPECT_EQ(tail.size(), 1u) << id;
  }
}

// A sender that answers from a script (kNotTaken while `refuse` says so) and
// records what it was given.
struct ScriptedSender {
  std::function<bool()> refuse = [] { return false; };
  std::vector<std::vector<std::string>> tried;  // every post, refused or not
  std::vector<std::string> delivered;           // messages of the posts taken

  LogBufferManager::Sender sender() {
    return [this](const std::string&, std::string& body, std::size_t) {
      std::vector<std::string> messages = Messages(Decode(body));
      tried.push_back(messages);
      if (refuse()) return PostResult::kNotTaken;
      delivered.insert(delivered.end(), messages.begin(), messages.end());
      return PostResult::kDone;
    };
  }
};

// At most max_post_bytes of entries per post, in order, within one flush; an
// entry larger than the limit goes alone.
// Entries added together (addLogs) are split as those added one by one.
TEST(LogPipelineTest, AFlushSplitsItsPostsAtTheByteLimit) {
  const std::string a(17, 'a');  // 50 bytes: two to a post
  const std::string big(200, 'b');
  const std::vector<std::string_view> entries = {a, a, a, big, a};
  for (const bool together : {false, true}) {
    SCOPED_TRACE(together ? "addLogs" : "addLog");
    ScriptedSender rec;
    // Each entry costs its message plus 32 bytes plus the ID ("e", 1 byte).
    LogBufferManager manager(rec.sender(), LogPipelineOptions{.max_post_bytes = 100});
    if (together) {
      manager.addLogs("e", entries);
    } else {
      for (std::string_view m : entries) manager.addLog("e", m, false);
    }
    manager.flushLogs("e");
    EXPECT_EQ(rec.tried, (std::vector<std::vector<std::string>>{{a, a}, {a}, {big}, {a}}));
    EXPECT_FALSE(manager.HasUndelivered("e"));
  }
}

// A post that was not taken is kept and goes first at the next flush; newer
// lines queue behind it, even those of a later flush while it is still refused.
TEST(LogPipelineTest, RefusedPostsGoAheadOfNewerLines) {
  bool down = true;
  ScriptedSender rec;
  rec.refuse = [&] { return down; };
  LogBufferManager manager(rec.sender(), LogPipelineOptions{.max_post_bytes = 80});
  manager.addLog("e", "1", false);
  manager.addLog("e", "2", false);
  manager.addLog("e", "3", false);
  manager.flushLogs("e");  // posts [1,2] (refused); [3] is kept untried
  manager.addLog("e", "4", true);
  manager.flushLogs("e");  // tries [1,2] again only
  EXPECT_EQ(rec.tried.size(), 2u);
  EXPECT_TRUE(manager.HasUndelivered("e"));
  down = false;
  manager.flushLogs("e");
  EXPECT_EQ(rec.delivered, (std::vector<std::string>{"1", "2", "3", "4" + kMarker}));
  EXPECT_FALSE(manager.HasUndelivered("e"));
  manager.flushLogs("e");
  EXPECT_EQ(rec.delivered.size(), 4u) << "nothing twice";
}

// Kept posts are given up past the age or twice the size limit (output that
// did not wait for room), oldest first, with a WARN record that counts the
// lines, and the count goes to the hook.
TEST(LogPipelineTest, KeptLinesAreDroppedPastTheLimitsWithAWarning) {
  testing::FakeClock clock;
  ScriptedSender rec;
  rec.refuse = [] { return true; };
  struct Case {
    const char* what;
    LogPipelineOptions options;
    Clock::Duration wait;
    std::size_t dropped;                   // the count in the record and the hook
    std::vector<std::string> still_tried;  // after the limit struck
  };
  const LogPipelineOptions by_age{.max_post_bytes = 40, .max_kept_age = 5min, .clock = &clock};
  LogPipelineOptions by_size = by_age;
  by_size.max_kept_bytes = 75;  // twice that: two posts of one line (62 bytes each), not three
  for (const Case& c : {Case{"age", by_age, 5min, 2, {"c"}}, Case{"size", by_size, 1s, 1, {"b"}}}) {
    SCOPED_TRACE(c.what);
    rec.tried.clear();
    std::size_t hooked = 0;
    LogPipelineOptions options = c.options;
    options.on_dropped = [&](std::size_t lines) { hooked += lines; };
    LogBufferManager manager(rec.sender(), options);
    testing::ConsoleCapture console;
    manager.addLog("e", "a", false);
    manager.addLog("e", "b", false);
    manager.flushLogs("e");  // [a] refused, [b] kept
    clock.Advance(c.wait);
    manager.addLog("e", "c", false);
    manager.flushLogs("e");
    EXPECT_NE(console.err().find("Log lines dropped undelivered"), std::string::npos)
        << console.err();
    EXPECT_NE(console.err().find("count=" + std::to_string(c.dropped)), std::string::npos)
        << console.err();
    EXPECT_EQ(hooked, c.dropped);
    EXPECT_TRUE(manager.HasUndelivered("e"));
    rec.tried.clear();
    manager.flushLogs("e");
    ASSERT_FALSE(rec.tried.empty());
    EXPECT_EQ(rec.tried.front(), c.still_tried);
  }
}

// While an execution's undelivered lines are at the cap, its output waits
// instead of being dropped; once the server takes posts again every line
// arrives, in order. Past the age limit the wait ends and the oldest go, with
// the warning; a give-up ends the wait at once.
TEST(LogPipelineTest, AtTheCapTheOutputWaitsRatherThanBeingDropped) {
  testing::FakeClock clock;
  std::atomic<bool> down{true};
  std::mutex mu;
  std::vector<std::string> delivered;  // guarded by mu
  LogBufferManager manager(
      [&](const std::string&, std::string& body, std::size_t) {
        if (down) return PostResult::kNotTaken;
        std::lock_guard lock(mu);
        for (const std::string& m : Messages(Decode(body))) delivered.push_back(m);
        return PostResult::kDone;
      },
      LogPipelineOptions{.max_post_bytes = 40, .max_kept_bytes = 150, .clock = &clock});
  testing::ConsoleCapture console;
  const CancellationSignal never;
  std::atomic<int> added{0};
  std::thread producer([&] {
    for (int i = 0; i < 20; ++i) {
      manager.WaitForRoom("e", never);
      manager.addLog("e", "line " + std::to_string(i), false);
      ++added;
    }
  });
  // The flusher's ticks, a minute apart: the refused period lasts four minutes.
  for (int tick = 0; tick < 4; ++tick) {
    clock.Advance(1min);
    manager.flushLogs("e");
  }
  EXPECT_LT(added.load(), 20) << "the output waited";
  down = false;
  while (added.load() < 20) manager.flushLogs("e");
  producer.join();
  manager.flushLogs("e");
  std::vector<std::string> expected;
  for (int i = 0; i < 20; ++i) expected.push_back("line " + std::to_string(i));
  EXPECT_EQ(delivered, expected);
  EXPECT_EQ(console.err(), "") << "nothing dropped";

  // Down for longer than the age limit: the wait ends, the oldest go.
  down = true;
  for (int i = 0; i < 3; ++i) manager.addLog("e", "old " + std::to_string(i), false);
  manager.flushLogs("e");
  CancellationSignal givenUp;
  givenUp.Raise();
  EXPECT_FALSE(manager.WaitForRoom("e", givenUp)) << "a give-up ends the wait";
  clock.Advance(5min);
  EXPECT_TRUE(manager.WaitForRoom("e", never)) << "past the age limit waiting helps nothing";
  manager.flushLogs("e");
  EXPECT_NE(console.err().find("Log lines dropped undelivered"), std::string::npos);
}

// While a flusher watches, an execution's output waits once pace_bytes of its
// lines wait for a post or are in one under way, and goes on when that flush is
// over; with no flusher it never waits for one. A flusher that comes to watch
// while a flush is due already is woken at once.
TEST(LogPipelineTest, OutputWaitsForItsFlushWhileAFlusherWatches) {
  std::mutex mu;
  std::condition_variable cv;
  bool posting = false, release = false;  // guarded by mu
  LogBufferManager manager(
      [&](const std::string&, std::string&, std::size_t) {
        std::unique_lock lock(mu);
        posting = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        return PostResult::kDone;
      },
      LogPipelineOptions{.flush_bytes = 100, .pace_bytes = 200});
  CancellationSignal now;  // a wait given up at once tells whether there is room
  now.Raise();
  const std::string line(300, 'x');
  manager.addLog("e", line, false);
  EXPECT_TRUE(manager.WaitForRoom("e", now)) << "no flusher: nothing to wait for";

  auto wake = std::make_shared<CancellationSignal>();
  manager.WatchFlush("e", wake);
  EXPECT_TRUE(wake->Raised()) << "a flush was due already";
  EXPECT_FALSE(manager.WaitForRoom("e", now));
  const CancellationSignal never;
  std::atomic<bool> waited{false};
  std::thread producer([&] { waited = manager.WaitForRoom("e", never); });
  std::thread flusher([&] { manager.flushLogs("e"); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return posting; });
  }
  EXPECT_FALSE(manager.WaitForRoom("e", now)) << "the post under way counts";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  flusher.join();
  producer.join();
  EXPECT_TRUE(waited.load()) << "the end of the flush ends the wait";
  EXPECT_TRUE(manager.WaitForRoom("e", now));

  manager.WatchFlush("e", nullptr);
  manager.addLog("e", line, false);
  EXPECT_TRUE(manager.WaitForRoom("e", now)) << "the flusher is gone";
}

// The flusher's wake: raised once for an end-marked entry, or once enough lines
// wait, encoded; it is one-shot, and the flusher watches again with a fresh signal.
TEST(LogPipelineTest, AFlushIsDueEarlyAtTheEndOrWhenMuchWaits) {
  Recorder rec;
  LogBufferManager manager(rec.sender(), LogPipelineOptions{.flush_bytes = 100});
  auto wake = std::make_shared<CancellationSignal>();
  manager.WatchFlush("e", wake);
  manager.addLog("other", "end", true);
  manager.addLog("e", "line", false);
  EXPECT_FALSE(wake->Raised());
  manager.addLog("e", "end", true);
  EXPECT_TRUE(wake->Raised());

  manager.flushLogs("e");
  wake = std::make_shared<CancellationSignal>();
  manager.WatchFlush("e", wake);
  manager.addLog("e", "12345", false);  // {"executionID":"e","logs":[ and 38 bytes
  EXPECT_FALSE(wake->Raised());
  manager.addLog("e", "67890", false);
  EXPECT_TRUE(wake->Raised()) << "104 bytes wait";
}

}  // namespace
}  // namespace brindle

// logChan, the status queue, and its consumer on a fake clock: order, capacity,
// the writer's patience, and the drain when the queue closes.
#include "docker/status_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/fake_clock.h"
#include "support/run_binary.h"
#include "util/console.h"

namespace brindle::docker {
namespace {

using namespace std::chrono_literals;
using brindle::testing::FakeClock;

LogEntry Entry(const std::string& message) { return LogEntry{"exec-1", message}; }

class ConsoleLines {
 public:
  ConsoleLines() {
    console::SetSinkForTesting([this](int, std::string_view text) {
      std::lock_guard lock(mu_);
      text_ += text;
    });
  }
  ~ConsoleLines() { console::SetSinkForTesting(nullptr); }
  std::string Text() {
    std::lock_guard lock(mu_);
    return brindle::testing::MaskTimestamps(text_);
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(StatusQueueTest, FirstInFirstOutUpToItsCapacity) {
  FakeClock clock;
  StatusQueue queue(3, clock);
  for (const char* m : {"a", "b", "c"}) EXPECT_TRUE(queue.Send(Entry(m), 0s));
  EXPECT_FALSE(queue.Send(Entry("d"), 0s)) << "full, and no patience";
  EXPECT_EQ(queue.Size(), 3u);
  EXPECT_EQ(queue.Receive()->Message, "a");
  EXPECT_TRUE(queue.Send(Entry("d"), 0s));
  for (const char* m : {"b", "c", "d"}) EXPECT_EQ(queue.Receive()->Message, m);
}

TEST(StatusQueueTest, AWriterWaitsItsPatienceForRoomThenDrops) {
  FakeClock clock;
  StatusQueue queue(1, clock);
  ASSERT_TRUE(queue.Send(Entry("first"), 0s));

  // Room appears within the patience: the entry goes in.
  auto waiting = std::async(std::launch::async, [&] { return queue.Send(Entry("second"), 5s); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(4s);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  EXPECT_EQ(queue.Receive()->Message, "first");
  EXPECT_TRUE(waiting.get());

  // No room in time: the entry is dropped, and SendStatus says so.
  ConsoleLines console;
  auto dropped = std::async(std::launch::async,
                            [&] { SendStatus(queue, 5s, "exec-9", "Image x not found locally."); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(4999ms);
  ASSERT_TRUE(clock.WaitForWaiters(1));
  clock.Advance(1ms);
  dropped.get();
  EXPECT_EQ(console.Text(),
            "TS WARN Status queue full; entry dropped executionID=exec-9 message=\"Image x not "
            "found locally.\"\n");
  EXPECT_EQ(queue.Size(), 1u);
  EXPECT_EQ(queue.Receive()->Message, "second");
}

TEST(StatusQueueTest, ClosingRefusesWritersAndLetsTheReaderDrain) {
  FakeClock clock;
  StatusQueue queue(1, clock);
  ASSERT_TRUE(queue.Send(Entry("kept"), 0s));
  auto waiting = std::async(std::launch::async, [&] { return queue.Send(Entry("late"), 1h); });
  ASSERT_TRUE(clock.WaitForWaiters(1));
  queue.Close();
  EXPECT_FALSE(waiting.get()) << "a waiting writer gives up when the queue closes";
  EXPECT_FALSE(queue.Send(Entry("after"), 0s));
  EXPECT_EQ(queue.Receive()->Message, "kept");
  EXPECT_FALSE(queue.Receive().has_value());
}

TEST(StatusConsumerTest, WritesEveryEntryInOrderAndDrainsOnClose) {
  FakeClock clock;
  ConsoleLines console;
  StatusQueue queue(kStatusQueueCapacity, clock);
  {
    StatusConsumer consumer(queue);
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(
          queue.Send(LogEntry{"exec-" + std::to_string(i), "step " + std::to_string(i)}, 0s));
    }
  }  // closes the queue, writes what is left, joins
  EXPECT_EQ(console.Text(),
            "TS INFO step 1 executionID=exec-1\n"
            "TS INFO step 2 executionID=exec-2\n"
            "TS INFO step 3 executionID=exec-3\n");
}

}  // namespace
}  // namespace brindle::docker

/*
 * A thread waits on the signal and runs the action only if it was raised.
 */
#include "util/cancel_watch.h"

#include "util/thread.h"

namespace brindle {

CancelWatch::CancelWatch(const CancellationSignal& signal, std::function<void()> action)
    : signal_(signal) {
  Result<std::thread> started = StartThread([this, action = std::move(action)] {
    if (signal_.WaitWhileNot([this] { return over_.load(); })) action();
  });
  if (started.ok()) thread_ = std::move(started).value();
}

CancelWatch::~CancelWatch() {
  // Set before Notify, or the woken thread could sleep on and block the join.
  over_ = true;
  signal_.Notify();
  if (thread_.joinable()) thread_.join();
}

}  // namespace brindle

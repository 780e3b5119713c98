// LogSink: the job log pipeline as an execution frame sees it: add an entry to
// an execution's log, flush it to the server, watch for its end-marked entry,
// and ask whether any of it still waits for delivery. LogBufferManager is the
// program's; tests use a fake.
//
// Threads: implementations are safe from any thread.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/cancellation.h"

namespace brindle {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Appends one entry to the execution's log; `isLast` adds the end marker.
  virtual void addLog(const std::string& executionID, std::string_view message, bool isLast) = 0;
  // Appends entries, in order and none end-marked: as an addLog of each, with
  // one look-up and one lock for them all.
  virtual void addLogs(const std::string& executionID,
                       std::span<const std::string_view> messages) = 0;
  // Posts what the execution's log holds.
  virtual void flushLogs(const std::string& executionID) = 0;
  // `wake` is raised, once, when a flush of the execution is due before its
  // next tick (its end-marked entry came, or much is waiting); the flusher
  // watches again with a fresh signal. Null stops watching.
  virtual void WatchFlush(const std::string& executionID,
                          std::shared_ptr<CancellationSignal> wake) = 0;
  // Entries of the execution that are neither delivered nor given up yet.
  virtual bool HasUndelivered(const std::string& executionID) = 0;
  // Holds the execution's output back while too much of it waits for
  // delivery; true when there is room (or waiting no longer helps), false when
  // `give_up` was raised first.
  virtual bool WaitForRoom(const std::string& executionID, const CancellationSignal& give_up) = 0;
};

}  // namespace brindle

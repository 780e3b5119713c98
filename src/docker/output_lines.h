// The two ways an execution's exec output reaches its log, line by line.
//
// HeldOutput (the default): every exec's frames joined in arrival order and
// cleaned as one text per exec, a dependency's after a line feed, the script's
// right after the last dependency's; nothing is logged until the script's exec
// has ended, then every non-empty line in order. The text waits in a spill
// buffer: at most 16 MiB of memory per execution, the rest in a scratch file.
//
// LiveOutput (docker_live_output): each stream of an exec cleaned on its own,
// and each line logged as soon as it is complete, so a line never mixes the two
// streams and memory holds only the lines still being written. Where the
// streams do not take turns inside a line, the lines and their order are those
// of HeldOutput; the last dependency's unfinished last line still joins the
// script's first, as there. A line end that only a progress report could still
// undo goes out when the other stream speaks (the joined text of HeldOutput
// puts that output between them too) or at a pause of the stream (see
// StreamCleaner::Settle).
//
// Threads: one thread at a time uses each; LiveOutput adds to the report from
// the reading thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "docker/clean_logs.h"
#include "docker/executor.h"
#include "docker/frame_decoder.h"
#include "docker/stream.h"
#include "platform/spill_buffer.h"
#include "util/error.h"

namespace brindle::docker {

class HeldOutput {
 public:
  // The scratch file goes to `dir` (the system's temporary directory when empty).
  // `pause`: how the frame reader gathers small frames (FrameReader).
  explicit HeldOutput(const std::string& dir,
                      std::size_t memory = platform::SpillBuffer::kDefaultMemory,
                      std::chrono::microseconds pause = FrameReader::kCoalescingPause);

  // Reads one exec's output to its end. On a failure nothing of this exec's
  // output is kept and the error is returned.
  Error Read(Reader& reader, bool dependency);
  // Adds every non-empty line, in order, and lets the text go.
  void LogLines(ExecutionReport& report);

 private:
  platform::SpillBuffer text_;
  const std::chrono::microseconds pause_;
};

class LiveOutput {
 public:
  explicit LiveOutput(ExecutionReport& report,
                      std::chrono::microseconds pause = FrameReader::kCoalescingPause)
      : report_(report), pause_(pause) {}

  // Reads one exec's output to its end, logging each line once complete.
  // `joinsNext`: the exec's unfinished last line waits for the next exec's
  // first line (the last dependency's, before the script's). On a failure the
  // lines logged stay, the unfinished ones are dropped and the error returned.
  Error Read(Reader& reader, bool joinsNext);
  // Logs a line still waiting for a next exec that gave no output.
  void Finish();

 private:
  struct StreamLines {
    StreamCleaner cleaner;
    std::string line;        // the line being written
    std::uint64_t since = 0;  // when it began, for the order of unfinished lines
    bool holds_carry = false;
  };
  void take(StreamLines& stream, const std::string& cleaned);

  ExecutionReport& report_;
  const std::chrono::microseconds pause_;
  std::string carry_;  // the last dependency's unfinished line
  bool carry_waiting_ = false;
  std::uint64_t pieces_ = 0;
};

}  // namespace brindle::docker

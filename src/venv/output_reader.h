// The venv executor's output reader: the script's standard output and standard
// error joined into one text (standard error held until standard output ends)
// and split into lines as they complete.
//
// Threads: none of its own; one reader thread feeds one instance.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/spill_buffer.h"

namespace brindle {

// Splits text into lines as they complete: "\n" ends a line, one "\r" before it
// (or at the very end) is dropped, and a line longer than `maxLine` bytes is
// delivered in pieces of `maxLine` bytes so nothing is lost.
class LineSplitter {
 public:
  // Gets the lines that a Feed or Finish completed, in order, all at once. They
  // are views into the splitter's input or its own buffer, valid only during the
  // call: the reader hands lines on without a copy of their own.
  using Emit = std::function<void(std::span<const std::string_view> lines)>;
  explicit LineSplitter(Emit emit, std::size_t maxLine = std::size_t{64} * 1024);
  void Feed(std::string_view data);
  // The text ended: a last line without "\n" counts if it is not empty.
  void Finish();

 private:
  // Adds a complete line to the batch, in pieces if it is too long.
  void AddLine(std::string_view line);
  // Hands the batch over and empties it.
  void EmitBatch();
  // Sends what certainly exceeds the line limit of the pending line.
  void CutPending();

  Emit emit_;
  std::size_t max_line_;
  std::string pending_;  // the current incomplete line
  std::vector<std::string_view> batch_;
};

// Joins the script's standard output and standard error into one text: standard
// error is held until standard output has ended, then follows it. The held
// standard error costs at most `heldMemory` bytes of memory; the rest waits in
// a scratch file in `dir` (the system's temporary directory when empty), gone
// with the reader.
class ScriptOutputReader {
 public:
  explicit ScriptOutputReader(LineSplitter::Emit emit,
                              std::size_t maxLine = std::size_t{64} * 1024,
                              std::size_t heldMemory = platform::SpillBuffer::kDefaultMemory,
                              std::string dir = "");
  // A chunk of one stream; an empty chunk means that stream has ended.
  void OnData(platform::Stream stream, std::string_view data);
  // Both streams ended, or we stopped waiting for them: deliver what is held.
  void Finish();

 private:
  // Hands the held standard error to the splitter, in order, and lets it go.
  void releaseStderr();

  LineSplitter splitter_;
  bool stdout_ended_ = false;
  platform::SpillBuffer held_stderr_;
};

}  // namespace brindle

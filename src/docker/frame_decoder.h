// Decoder of the engine's multiplexed exec output: 8-byte headers (stream type,
// three reserved bytes, big-endian 32-bit length) each followed by its payload.
//
// Threads: a FrameReader belongs to the thread that reads it, like its reader.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "docker/output_buffer.h"
#include "docker/stream.h"
#include "util/error.h"

namespace brindle::docker {

// The engine's stream types; any other counts as standard output.
inline constexpr int kStdoutStream = 1;
inline constexpr int kStderrStream = 2;

// Reads the frames through a buffer of its own, in reads as large as the
// buffer (a frame's header and a small payload cost no read of their own), and
// hands out each payload in pieces as they arrive, in arrival order.
//
// A writer that prints line by line makes the engine send a frame or two per
// line, each soon after the last: read as they come, each would cost a wake-up
// and a read. With a `pause`, a read that found less than the buffer holds is
// followed by that pause before the next read, so the frames that arrive
// meanwhile come in together; a stream that sends more than the buffer holds
// between two reads is never paused.
class FrameReader {
 public:
  static constexpr std::size_t kDefaultBuffer = std::size_t{128} << 10;
  // What the executor pauses: at most a millisecond later per read, for reads
  // in the hundreds per second instead of one per frame.
  static constexpr std::chrono::microseconds kCoalescingPause{1000};

  struct Piece {
    int stream = kStdoutStream;
    std::string_view bytes;  // valid until the next call; never empty
    bool frame_end = false;  // the last piece of its frame
  };

  explicit FrameReader(Reader& reader, std::size_t buffer = kDefaultBuffer,
                       std::chrono::microseconds pause = std::chrono::microseconds::zero());

  // The next piece: true with `piece` set, false at the end of the stream.
  // Ending inside a header or payload fails with "unexpected EOF"; ending right
  // after a header that announced a payload fails with "EOF"; read errors come
  // back unchanged. A failure is final.
  Result<bool> Next(Piece& piece);

  // Called before a read that may wait: every byte read so far has been handed
  // out, and the last read did not fill the buffer, so the stream had nothing
  // more at the time (a pause in the output, as far as the reader can tell).
  void OnWait(std::function<void()> hook) { on_wait_ = std::move(hook); }

 private:
  // Reads more; false at the end of the stream.
  Result<bool> Fill();

  Reader& reader_;
  std::unique_ptr<char[]> buffer_;
  const std::size_t capacity_;
  const std::chrono::microseconds pause_;
  std::size_t begin_ = 0, end_ = 0;  // the bytes read and not yet handed out
  std::uint32_t payload_left_ = 0;   // of the current frame
  int stream_ = kStdoutStream;
  bool in_payload_ = false;
  bool payload_started_ = false;
  bool last_read_short_ = true;
  bool read_before_ = false;
  std::function<void()> on_wait_;
};

// Reads frames until the stream ends and appends every payload, in arrival order,
// to `output`. Fails as FrameReader::Next; on failure `output` holds whatever
// complete frames were decoded before.
Error DecodeFrames(Reader& reader, OutputBuffer& output);

}  // namespace brindle::docker

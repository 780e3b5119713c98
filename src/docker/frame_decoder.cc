// Hand-written on purpose: the frame layout and its three end-of-stream errors are
// fixed exactly, and a stream library would not report them in these terms.
#include "docker/frame_decoder.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace brindle::docker {

constexpr std::size_t kHeaderSize = 8;

// The capacity is raised to at least kHeaderSize, so a request for 4 bytes allocates 8: Next needs
// all eight header bytes side by side before it can decode them.
FrameReader::FrameReader(Reader& reader, std::size_t buffer, std::chrono::microseconds pause)
    : reader_(reader),
      buffer_(new char[std::max(buffer, kHeaderSize)]),
      capacity_(std::max(buffer, kHeaderSize)),
      pause_(pause) {}

Result<bool> FrameReader::Fill() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    // last_read_short_ starts true, so the hook also runs before the very first read, while the
    // pause waits for read_before_.
    if (on_wait_ && last_read_short_) on_wait_();
    if (read_before_ && last_read_short_ && pause_.count() > 0) std::this_thread::sleep_for(pause_);
  } else if (begin_ > 0) {
    // Only a header's first bytes are ever left behind: payloads go out whole.
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Room is never zero: what is left behind is less than a header and the capacity is at least
  // one. A read into no room could return 0 and pass for the end of the stream.
  const std::size_t room = capacity_ - end_;
  Result<std::size_t> got = reader_.Read(buffer_.get() + end_, room);
  if (!got.ok()) return got.error();
  end_ += got.value();
  last_read_short_ = got.value() < room;
  read_before_ = true;
  return got.value() != 0;
}

Result<bool> FrameReader::Next(Piece& piece) {
  for (;;) {
    if (in_payload_) {
      if (begin_ == end_) {
        Result<bool> more = Fill();
        if (!more.ok()) return more.error();
        // payload_started_ tells a stream that stopped right after the header from one cut off
        // within the payload.
        if (!more.value()) return Error(payload_started_ ? "unexpected EOF" : "EOF");
      }
      const std::size_t take = std::min<std::size_t>(payload_left_, end_ - begin_);
      payload_left_ -= static_cast<std::uint32_t>(take);
      piece.stream = stream_;
      piece.bytes = std::string_view(buffer_.get() + begin_, take);
      piece.frame_end = payload_left_ == 0;
      // Only the index moves. The bytes stay in place until the next Fill, which keeps piece.bytes
      // readable after the return.
      begin_ += take;
      payload_started_ = true;
      in_payload_ = payload_left_ != 0;
      return true;
    }
    while (end_ - begin_ < kHeaderSize) {
      Result<bool> more = Fill();
      if (!more.ok()) return more.error();
      if (!more.value()) {
        if (begin_ == end_) return false;
        return Error("unexpected EOF");
      }
    }
    const auto* h = reinterpret_cast<const unsigned char*>(buffer_.get() + begin_);
    // Big-endian: length bytes 00 00 01 02 give 258.
    const std::uint32_t length = (std::uint32_t{h[4]} << 24) | (std::uint32_t{h[5]} << 16) |
                                 (std::uint32_t{h[6]} << 8) | std::uint32_t{h[7]};
    stream_ = h[0] == kStderrStream ? kStderrStream : kStdoutStream;
    begin_ += kHeaderSize;
    if (length == 0) continue;  // valid, and adds nothing
    payload_left_ = length;
    in_payload_ = true;
    payload_started_ = false;
  }
}

Error DecodeFrames(Reader& reader, OutputBuffer& output) {
  FrameReader frames(reader);
  // Marks the end of the last whole frame, starting from what the caller already had in output, so
  // Truncate drops only the pieces of an unfinished frame.
  std::size_t complete = output.size();
  FrameReader::Piece piece;
  for (;;) {
    Result<bool> next = frames.Next(piece);
    if (!next.ok()) {
      output.Truncate(complete);
      return next.error();
    }
    if (!next.value()) return Error();
    output.Append(piece.bytes);
    if (piece.frame_end) complete = output.size();
  }
}

}  // namespace brindle::docker

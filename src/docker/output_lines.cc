#include "docker/output_lines.h"

#include <algorithm>
#include <vector>

#include "docker/frame_decoder.h"

namespace brindle::docker {

HeldOutput::HeldOutput(const std::string& dir, std::size_t memory,
                       std::chrono::microseconds pause)
    : text_(memory, dir), pause_(pause) {}

Error HeldOutput::Read(Reader& reader, bool dependency) {
  const std::uint64_t before = text_.size();
  if (dependency) text_.Append("\n");
  FrameReader frames(reader, FrameReader::kDefaultBuffer, pause_);
  StreamCleaner cleaner;
  std::string cleaned;
  FrameReader::Piece piece;
  for (;;) {
    Result<bool> next = frames.Next(piece);
    if (!next.ok()) {
      text_.Truncate(before);
      return next.error();
    }
    if (!next.value()) break;
    cleaner.Feed(piece.bytes, cleaned);
    text_.Append(cleaned);
    cleaned.clear();
  }
  cleaner.Finish(cleaned);
  text_.Append(cleaned);
  return Error();
}

void HeldOutput::LogLines(ExecutionReport& report) {
  std::string chunk(std::size_t{1} << 20, '\0');
  std::string line;
  for (;;) {
    const std::size_t n = text_.Read(chunk.data(), chunk.size());
    if (n == 0) break;
    std::string_view rest(chunk.data(), n);
    for (;;) {
      const std::size_t lf = rest.find('\n');
      if (lf == std::string_view::npos) {
        line.append(rest);
        break;
      }
      line.append(rest.substr(0, lf));
      // The line is moved on: one of hundreds of megabytes is held once.
      if (!line.empty()) report.Output(std::move(line));
      line.clear();
      rest.remove_prefix(lf + 1);
    }
  }
  if (!line.empty()) report.Output(std::move(line));
  text_.Clear();
}

void LiveOutput::take(StreamLines& stream, const std::string& cleaned) {
  if (cleaned.empty()) return;
  if (carry_waiting_) {
    // The exec's first text continues the last dependency's unfinished line.
    stream.line = carry_;
    stream.holds_carry = true;
    stream.since = ++pieces_;
    carry_waiting_ = false;
  }
  std::string_view rest = cleaned;
  while (!rest.empty()) {
    if (stream.line.empty()) stream.since = ++pieces_;
    const std::size_t lf = rest.find('\n');
    if (lf == std::string_view::npos) {
      stream.line.append(rest);
      return;
    }
    stream.line.append(rest.substr(0, lf));
    if (!stream.line.empty()) report_.Output(std::move(stream.line));
    stream.line.clear();
    if (stream.holds_carry) {
      carry_.clear();
      stream.holds_carry = false;
    }
    rest.remove_prefix(lf + 1);
  }
}

Error LiveOutput::Read(Reader& reader, bool joinsNext) {
  StreamLines out, err;
  std::string cleaned;
  FrameReader frames(reader, FrameReader::kDefaultBuffer, pause_);
  frames.OnWait([&] {
    for (StreamLines* stream : {&out, &err}) {
      cleaned.clear();
      stream->cleaner.Settle(cleaned);
      take(*stream, cleaned);
    }
  });
  FrameReader::Piece piece;
  for (;;) {
    Result<bool> next = frames.Next(piece);
    if (!next.ok()) {
      // As the held output would keep nothing of this exec: a carried line
      // that went into an unfinished one is logged alone.
      if (out.holds_carry || err.holds_carry) {
        report_.Output(std::move(carry_));
        carry_.clear();
      }
      return next.error();
    }
    if (!next.value()) break;
    StreamLines& stream = piece.stream == kStderrStream ? err : out;
    StreamLines& other = piece.stream == kStderrStream ? out : err;
    // Output of the other stream in between: joined in arrival order, no report
    // could reach back over it, so a line end the other stream holds is final.
    cleaned.clear();
    other.cleaner.Settle(cleaned);
    take(other, cleaned);
    cleaned.clear();
    stream.cleaner.Feed(piece.bytes, cleaned);
    take(stream, cleaned);
  }
  std::vector<StreamLines*> unfinished;
  for (StreamLines* stream : {&out, &err}) {
    cleaned.clear();
    stream->cleaner.Finish(cleaned);
    take(*stream, cleaned);
    if (!stream->line.empty()) unfinished.push_back(stream);
  }
  std::sort(unfinished.begin(), unfinished.end(),
            [](const StreamLines* a, const StreamLines* b) { return a->since < b->since; });
  if (joinsNext && !unfinished.empty()) {
    carry_ = std::move(unfinished.back()->line);
    carry_waiting_ = true;
    unfinished.pop_back();
  } else if (!carry_waiting_) {
    carry_.clear();  // it is in a line already, logged or about to be
  }
  for (StreamLines* stream : unfinished) report_.Output(std::move(stream->line));
  return Error();
}

void LiveOutput::Finish() {
  if (carry_waiting_ && !carry_.empty()) report_.Output(std::move(carry_));
  carry_.clear();
  carry_waiting_ = false;
}

}  // namespace brindle::docker

#include "venv/output_reader.h"

#include <utility>

namespace brindle {

LineSplitter::LineSplitter(Emit emit, std::size_t maxLine)
    : emit_(std::move(emit)), max_line_(maxLine) {}

void LineSplitter::AddLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  while (line.size() > max_line_) {
    batch_.push_back(line.substr(0, max_line_));
    line.remove_prefix(max_line_);
  }
  batch_.push_back(line);
}

void LineSplitter::EmitBatch() {
  if (batch_.empty()) return;
  emit_(batch_);
  batch_.clear();
}

void LineSplitter::Feed(std::string_view data) {
  std::size_t nl = data.find('\n');
  if (nl != std::string_view::npos) {
    // Most chunks hold whole lines; only the tail of a chunk waits in pending_.
    // The first line may complete the pending one, which then stays put until
    // the batch that shows it is handed over.
    const bool completes_pending = !pending_.empty();
    if (completes_pending) {
      pending_.append(data.substr(0, nl));
      AddLine(pending_);
    } else {
      AddLine(data.substr(0, nl));
    }
    data.remove_prefix(nl + 1);
    while ((nl = data.find('\n')) != std::string_view::npos) {
      AddLine(data.substr(0, nl));
      data.remove_prefix(nl + 1);
    }
    EmitBatch();
    if (completes_pending) pending_.clear();
  }
  pending_.append(data);
  CutPending();
}

void LineSplitter::CutPending() {
  // A line that is certain to exceed the limit goes out in pieces as it grows,
  // even before its end arrives. Two spare bytes: the limit plus a "\r" to drop.
  if (pending_.size() < max_line_ + 2) return;
  std::size_t cut = 0;
  while (pending_.size() - cut >= max_line_ + 2) {
    batch_.push_back(std::string_view(pending_).substr(cut, max_line_));
    cut += max_line_;
  }
  EmitBatch();
  pending_.erase(0, cut);
}

void LineSplitter::Finish() {
  if (!pending_.empty()) AddLine(pending_);
  EmitBatch();
  pending_.clear();
}

ScriptOutputReader::ScriptOutputReader(LineSplitter::Emit emit, std::size_t maxLine,
                                       std::size_t heldMemory, std::string dir)
    : splitter_(std::move(emit), maxLine), held_stderr_(heldMemory, std::move(dir)) {}

void ScriptOutputReader::releaseStderr() {
  std::string chunk(std::size_t{64} << 10, '\0');
  for (;;) {
    const std::size_t n = held_stderr_.Read(chunk.data(), chunk.size());
    if (n == 0) break;
    splitter_.Feed(std::string_view(chunk.data(), n));
  }
  held_stderr_.Clear();
}

void ScriptOutputReader::OnData(platform::Stream stream, std::string_view data) {
  if (stream == platform::Stream::kStdout) {
    if (!data.empty()) {
      splitter_.Feed(data);
      return;
    }
    stdout_ended_ = true;
    releaseStderr();
    return;
  }
  if (stdout_ended_) {
    splitter_.Feed(data);
  } else {
    held_stderr_.Append(data);
  }
}

void ScriptOutputReader::Finish() {
  releaseStderr();
  splitter_.Finish();
}

}  // namespace brindle

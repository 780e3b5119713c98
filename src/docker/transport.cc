/*
 * Looks up answer headers and holds an answer's body to its limit, either as a whole or line by
 * line for a dropped stream.
 */
#include "docker/transport.h"

#include "util/strings.h"

namespace brindle::docker {

std::optional<std::string> EngineResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

bool BodySink::Take(std::string_view data) {
  if (keep_) {
    if (data.size() > limit_ - body_.size()) return false;
    body_.append(data);
    return true;
  }
  // Read and dropped: only the length of each line counts.
  for (;;) {
    const std::size_t eol = data.find('\n');
    const std::size_t piece = eol == std::string_view::npos ? data.size() : eol;
    // Compared by subtraction so that the sum cannot overflow. With a limit of 10 and 7 bytes
    // already counted, a piece of 4 is refused and one of 3 passes.
    if (piece > limit_ - line_) return false;
    if (eol == std::string_view::npos) {
      line_ += piece;
      return true;
    }
    line_ = 0;
    data.remove_prefix(eol + 1);
  }
}

std::string BodySink::Refusal() const {
  return (keep_ ? "answer body exceeds the limit of " : "progress message exceeds the limit of ") +
         ByteSizeText(limit_);
}

}  // namespace brindle::docker

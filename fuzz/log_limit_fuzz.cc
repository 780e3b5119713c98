// Lines from the input through a small log limit and tail: every byte must be
// sent, kept or counted as omitted, what is sent before the notice must fit the
// limit, what is kept must fit the tail, and valid UTF-8 must stay valid (no
// character cut).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "job/log_limit.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint64_t limit = data[0] % 64 + 1;
  const std::size_t tail = data[1] % 64 + 16;
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::string notice = brindle::job::LogLimiter::NoticeText("LIMIT");
  std::vector<std::string> lines;
  std::uint64_t total = 0;
  for (std::size_t start = 0; start <= in.size();) {
    const std::size_t end = std::min(in.find('\n', start), in.size());
    lines.push_back(brindle::utf8::Sanitize(in.substr(start, end - start)));
    if (lines.back() == notice) lines.back() += '.';  // the notice is found by its text
    total += lines.back().size();
    start = end + 1;
  }

  std::vector<std::string> sent;
  brindle::job::LogLimiter limiter([&](std::string_view m) { sent.emplace_back(m); }, limit,
                                   "LIMIT", tail);
  for (const std::string& line : lines) limiter.Line(line);
  limiter.Finish();

  std::size_t i = 0;
  std::uint64_t before = 0, bytes = 0;
  for (; i < sent.size() && sent[i] != notice; ++i) {
    before += sent[i].size() + 1;
    bytes += sent[i].size();
  }
  if (before > limit) std::abort();
  if (limiter.reached() != (i < sent.size())) std::abort();
  if (limiter.reached()) {
    if (i + 1 >= sent.size() ||
        sent[i + 1] !=
            brindle::job::LogLimiter::OmittedText(limiter.omitted_lines(), limiter.omitted_bytes()))
      std::abort();
    std::uint64_t kept = 0;
    for (std::size_t k = i + 2; k < sent.size(); ++k) {
      kept += sent[k].size() + (sent[k].size() < 128 ? 1 : 2);
      bytes += sent[k].size();
    }
    if (kept > tail) std::abort();
  }
  if (bytes + limiter.omitted_bytes() != total) std::abort();
  for (const std::string& m : sent) {
    if (brindle::utf8::Sanitize(m) != m) std::abort();
  }
  return 0;
}

// A job's log limit: how much of a job's output reaches the job server while the
// job runs, and what it gets of the rest when the job ends.
//
// Output lines pass until they reach the limit. A line counts its bytes plus one
// for its line end, so the limit bounds the output as the job wrote it and a
// flood of empty lines counts too. The line that crosses the limit is cut there
// (never inside a UTF-8 character) and its head is sent; then one notice, not
// the last entry: "Job log limit reached (16 MiB): further output is not sent
// until the job ends". The job goes on. From then on the limiter keeps only the
// last `tail_bytes` of further lines, in a ring of that size; when the job ends
// it yields "... N lines (X MiB) omitted ..." and the kept lines, oldest first,
// and the caller adds its usual end-marked entry. N counts the lines of which
// nothing was sent (the rest of the line cut at the limit is a line of its own);
// X counts every byte not sent. A line longer than the ring keeps its end.
// Whatever the job prints, the limiter holds its ring and nothing else.
//
// Only output lines go through it (the job's, dependency installation
// included). The runner's own entries (its steps, errors, the end) do not: they
// are few and their size is the runner's, not the job's, and the server should
// see them when they happen, the limit reached or not. They do not count.
//
// Threads: none of its own; one limiter per execution, its calls serialised by
// the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brindle::job {

class LogLimiter {
 public:
  // Receives each entry to send, in order; the view is valid during the call.
  using Emit = std::function<void(std::string_view message)>;
  static constexpr std::size_t kTailBytes = std::size_t{1} << 20;

  // `limit` 0: no limit, every line passes as it is. `limit_text` names the
  // limit in the notice as the user wrote it ("16 MiB").
  LogLimiter(Emit emit, std::uint64_t limit, std::string limit_text,
             std::size_t tail_bytes = kTailBytes);
  ~LogLimiter();
  LogLimiter(const LogLimiter&) = delete;
  LogLimiter& operator=(const LogLimiter&) = delete;

  // One output line, without its line end.
  void Line(std::string_view line);
  // The job ended: once the limit was reached, the omitted-count entry and the
  // kept lines. Call it once, after the last line.
  void Finish();

  bool reached() const { return reached_; }
  // So far: lines of which nothing was sent and nothing is kept, and bytes
  // neither sent nor kept.
  std::uint64_t omitted_lines() const { return omitted_lines_; }
  std::uint64_t omitted_bytes() const { return omitted_bytes_; }

  static std::string NoticeText(std::string_view limit_text);
  static std::string OmittedText(std::uint64_t lines, std::uint64_t bytes);

 private:
  // The ring holds records back to back, wrapping at its end: each a line's
  // length (7 bits a byte, low bits first) and its bytes.
  void Keep(std::string_view line);
  void DropOldest();
  void RingWrite(std::size_t at, const char* data, std::size_t n);
  void RingRead(std::size_t at, char* data, std::size_t n) const;
  // Reads the record at `at`: its length, and where its bytes start.
  std::size_t ReadLength(std::size_t at, std::size_t* bytes_at) const;

  // Fixed after construction.
  Emit emit_;
  const std::uint64_t limit_;
  const std::string limit_text_;
  const std::size_t tail_bytes_;

  std::uint64_t counted_ = 0;  // bytes sent so far, line ends included
  bool reached_ = false;
  std::uint64_t omitted_lines_ = 0;
  std::uint64_t omitted_bytes_ = 0;
  std::unique_ptr<char[]> ring_;  // tail_bytes_, allocated at the first line kept
  std::size_t ring_head_ = 0;     // the oldest record
  std::size_t ring_used_ = 0;
  std::size_t ring_lines_ = 0;
};

}  // namespace brindle::job

// Turns an attached exec's multiplexed output into log-ready text: decodes every
// frame, then strips terminal colour sequences, non-ASCII bytes, pip progress
// reports and blank lines, and trims each line. The cleaning is offered whole
// (CleanOutput) and over a stream (StreamCleaner), with the same result.
//
// Threads: the patterns are compiled once and shared read-only; every call works
// on its own data, so calls may run concurrently on different streams. A
// StreamCleaner belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <string>

#include "docker/output_buffer.h"
#include "docker/stream.h"
#include "util/error.h"

namespace brindle::docker {

// Reads `reader` to its end (it is not closed) and returns the cleaned text of
// every frame's payload, joined in arrival order; a decoding or read failure
// returns the error and no text.
Result<std::string> cleanDockerLogs(Reader& reader);

// The cleaning steps alone, on already collected output, in place: the cleaned
// text is the first `size` bytes at `text` on return, `size` the returned count.
std::size_t CleanInPlace(char* text, std::size_t size);
std::string CleanOutput(std::string output);
// The same steps with each pattern applied by a plain global replacement: slower,
// kept as the reference that tests and the fuzzer hold CleanOutput to.
std::string CleanOutputPlainly(std::string output);

// The cleaning over a text that arrives in pieces: what Feed and Finish append
// to `out`, joined, is byte for byte CleanOutput of the pieces joined, however
// the text was cut. Held back is only what the pieces so far cannot settle: an
// unfinished colour sequence, a run that may still turn into a progress report
// together with the white space before it (which may span line ends, so a line
// end waits until what follows shows it is no report's), and the white space
// at the end of a line. Each line is complete once its line end is out, ahead
// of the next line.
class StreamCleaner {
 public:
  // Appends to `out` the cleaned text that `piece` settles.
  void Feed(std::string_view piece, std::string& out);
  // The text has ended: appends the rest. The cleaner is then as new.
  void Finish(std::string& out);
  // The text pauses here (nothing more has arrived for now): a line end held
  // only because a progress report might follow goes out, so the line counts
  // as complete. Where a report does follow, the result then differs from
  // CleanOutput's: the text after the report starts a line of its own.
  void Settle(std::string& out);

 private:
  void feedReports(std::string_view text, std::string& out);
  void scanReports(std::size_t resumeAt, std::string_view text, std::string& out);
  void trimLines(std::string_view text, std::string& out);

  std::string escape_;  // the start of a colour sequence cut by a piece's end
  std::string stage_;   // the current piece without colour sequences and non-ASCII bytes
  // A possible progress report: from its first byte (or its white space) on,
  // and how far it has matched; empty when there is none.
  std::string report_;
  int state_ = -1;
  bool held_line_end_ = false;  // report_ is white space holding a line end
  bool line_started_ = false;
  std::string trailing_;  // white space after the current line's last character
};

}  // namespace brindle::docker

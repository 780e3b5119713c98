// Fuzzes the prompt scanner: answers read from arbitrary bytes must be valid
// UTF-8 without blanks or line ends, and each scan must consume input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cmd/prompt.h"
#include "util/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::size_t pos = 0;
  const brindle::cmd::ByteSource next = [&]() -> int { return pos < size ? data[pos++] : -1; };
  while (pos < size) {
    const std::size_t before = pos;
    const std::string answer = brindle::cmd::ScanWord(next);
    if (pos == before) std::abort();  // no progress: the prompts would loop
    if (brindle::utf8::Sanitize(answer) != answer) std::abort();
    for (std::size_t i = 0; i < answer.size();) {
      std::size_t len;
      const char32_t cp = brindle::utf8::Decode(answer, i, &len);
      if (cp == '\n' || brindle::cmd::IsBlank(cp)) std::abort();
      i += len;
    }
  }
  if (!brindle::cmd::ScanWord(next).empty()) std::abort();  // end of input answers empty
  return 0;
}

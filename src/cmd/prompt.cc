#include "cmd/prompt.h"

#include <cstdio>
#include <string_view>

#include "platform/terminal.h"
#include "util/console.h"
#include "util/utf8.h"

namespace brindle::cmd {
namespace {

// Decodes characters from a byte source. A byte that does not start a valid
// sequence yields U+FFFD on its own, and the bytes read after it are scanned again.
class CharReader {
 public:
  explicit CharReader(const ByteSource& next) : next_(next) {}

  // False at the end of input.
  bool Read(char32_t* cp) {
    const int first = Byte();
    if (first < 0) return false;
    const auto b0 = static_cast<unsigned char>(first);
    std::size_t want = 1;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      want = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      want = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      want = 4;
    }
    std::string seq(1, static_cast<char>(b0));
    while (seq.size() < want) {
      const int b = Byte();
      if (b < 0) break;
      if ((b & 0xC0) != 0x80) {
        Unread(std::string(1, static_cast<char>(b)));
        break;
      }
      seq.push_back(static_cast<char>(b));
    }
    std::size_t len;
    const char32_t decoded = utf8::Decode(seq, 0, &len);
    if (decoded == utf8::kInvalid) {
      Unread(seq.substr(1));
      *cp = 0xFFFD;
    } else {
      *cp = decoded;
    }
    return true;
  }

 private:
  int Byte() {
    if (!pending_.empty()) {
      const auto b = static_cast<unsigned char>(pending_.back());
      pending_.pop_back();
      return b;
    }
    return next_();
  }
  // Bytes read ahead go back in front of any still pending.
  void Unread(std::string_view bytes) { pending_.append(bytes.rbegin(), bytes.rend()); }

  const ByteSource& next_;
  // Bytes read ahead, to be scanned before new input; the next one last, so
  // taking one is a pop from the back.
  std::string pending_;
};

}  // namespace

// The white-space set of the text helpers, less the line feed, which ends the
// answer instead of separating words.
bool IsBlank(char32_t cp) { return cp != '\n' && utf8::IsSpace(cp); }

std::string ScanWord(const ByteSource& next) {
  CharReader reader(next);
  char32_t c;
  do {
    if (!reader.Read(&c) || c == '\n') return "";
  } while (IsBlank(c));

  std::string word;
  for (;;) {
    utf8::Append(word, c);
    if (!reader.Read(&c) || c == '\n') return word;
    if (IsBlank(c)) break;
  }
  // Drop the rest of the line, further words included.
  while (reader.Read(&c) && c != '\n') {
  }
  return word;
}

std::string promptSecret(const std::string& prompt) {
  // Hidden before the prompt shows, so nothing typed once it is visible echoes.
  const platform::HiddenInput hidden;
  return promptUser(prompt);
}

std::string promptUser(const std::string& prompt) {
  console::Print(prompt);
  return ScanWord([] {
    const int c = std::getc(stdin);
    return c == EOF ? -1 : c;
  });
}

}  // namespace brindle::cmd

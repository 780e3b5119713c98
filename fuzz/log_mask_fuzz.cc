// Secrets and text from the input: masking a whole text and masking it in pieces
// of sizes the input picks must both give what the masking rule gives (every
// byte of every occurrence masked, overlapping occurrences as one), and no
// secret may be left in the output.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "job/masker.h"
#include "job/secrets.h"

namespace {

std::string Rule(const std::vector<std::string>& secrets, const std::string& text,
                 std::size_t* count) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  for (const std::string& s : secrets) {
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 1))
      found.emplace_back(at, at + s.size());
  }
  std::sort(found.begin(), found.end());
  std::string out;
  std::size_t done = 0;
  *count = 0;
  for (std::size_t i = 0; i < found.size();) {
    const std::size_t start = found[i].first;
    std::size_t end = found[i].second;
    while (++i < found.size() && found[i].first < end) end = std::max(end, found[i].second);
    out.append(text, done, start - done);
    out += brindle::job::kMaskedText;
    ++*count;
    done = end;
  }
  return out + text.substr(done);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // In the small alphabet, occurrences overlap often, and "[MASKED]" holds none
  // of its letters, so a secret found in the output survived.
  const bool small = (data[0] & 0x80) != 0;
  const std::size_t secret_count = data[0] % 8 + 1;
  std::uint32_t seed = data[1];
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto map = [&](char c) { return small ? static_cast<char>('a' + (c & 3)) : c; };
  std::vector<std::string> secrets;
  for (std::size_t i = 0; i < secret_count && !in.empty(); ++i) {
    const std::size_t n =
        std::min<std::size_t>(static_cast<unsigned char>(in[0]) % 12 + 1, in.size() - 1);
    std::string s;
    for (const char c : in.substr(1, n)) s += map(c);
    in.remove_prefix(n + 1);
    if (!s.empty()) secrets.push_back(s);
  }
  std::string text;
  for (const char c : in) text += map(c);

  const brindle::job::SecretMatcher matcher(secrets);
  std::size_t want_count = 0;
  const std::string want = Rule(secrets, text, &want_count);

  std::string scratch;
  const brindle::job::SecretMatcher::Masked once = matcher.Mask(text, scratch);
  if (once.text != want || once.count != want_count) std::abort();

  brindle::job::MaskStream stream(matcher);
  std::string streamed;
  for (std::size_t at = 0; at < text.size();) {
    seed = seed * 1103515245 + 12345;
    const std::size_t n = std::min<std::size_t>((seed >> 16) % 17, text.size() - at);
    stream.Feed(std::string_view(text).substr(at, n), streamed);
    if (stream.held() > matcher.longest()) std::abort();
    at += n;
  }
  stream.Finish(streamed);
  if (streamed != want || stream.masked() != want_count) std::abort();

  if (small) {
    for (const std::string& s : secrets) {
      if (want.find(s) != std::string::npos) std::abort();
    }
  }

  // A value's own forms: the value alone is masked whole.
  if (!secrets.empty() && secrets[0].size() >= brindle::job::kMinSecretBytes) {
    std::vector<std::string> forms;
    brindle::job::AppendSecretForms(secrets[0], forms);
    if (brindle::job::SecretMatcher(forms).Mask(secrets[0]) != brindle::job::kMaskedText)
      std::abort();
  }
  return 0;
}

// Masking a job's secrets: which variables the patterns pick, the forms their
// values take in output, and the matcher over whole texts and over pieces.
#include "job/masker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "job/secrets.h"

namespace brindle::job {
namespace {

TEST(MaskNamesTest, PatternsMatchWholeNamesWithStarsAndAnyAsciiCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"*_TOKEN", "GITHUB_TOKEN", true},
      {"*_TOKEN", "github_token", true},
      {"*_token", "GITHUB_TOKEN", true},
      {"*_TOKEN", "_TOKEN", true},
      {"*_TOKEN", "GITHUB_TOKENS", false},
      {"*_TOKEN", "TOKEN", false},
      {"DB_PASSWORD", "DB_PASSWORD", true},
      {"DB_PASSWORD", "MY_DB_PASSWORD", false},
      {"*", "ANYTHING", true},
      {"A*B*C", "AxxBxxBxxC", true},
      {"A*B*C", "AxxCxxB", false},
      {"*_KEY_*", "AWS_KEY_ID", true},
      {"**X", "X", true},
      {"", "", true},
      {"", "A", false},
      {"\xC3\x89*", "\xC3\xA9T\xC3\x89", false},  // case is folded in ASCII only
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NameMatches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
  }
}

// What a stream makes of `pieces`, fed one after another.
std::string Streamed(const SecretMatcher& matcher, const std::vector<std::string>& pieces,
                     std::uint64_t* count = nullptr) {
  MaskStream stream(matcher);
  std::string out;
  for (const std::string& piece : pieces) {
    stream.Feed(piece, out);
    EXPECT_LE(stream.held(), matcher.longest());
  }
  stream.Finish(out);
  if (count) *count = stream.masked();
  return out;
}

TEST(MaskTest, TableOfCases) {
  const std::vector<std::string> patterns = {"*_TOKEN", "*_SECRET", "DB_PASSWORD"};
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::vector<std::string> pieces;  // the output as read
    std::string masked;
    std::size_t count;
  } cases[] = {
      {"plain",
       {{"API_TOKEN", "hunter2-pass"}},
       {"login with hunter2-pass ok"},
       "login with [MASKED] ok",
       1},
      {"every occurrence",
       {{"API_TOKEN", "hunter2-pass"}},
       {"hunter2-passhunter2-pass x hunter2-pass"},
       "[MASKED][MASKED] x [MASKED]",
       3},
      {"split across reads",
       {{"API_TOKEN", "hunter2-pass"}},
       {"login hunt", "er2-pa", "ss ok"},
       "login [MASKED] ok",
       1},
      {"a variable the patterns do not pick",
       {{"API_KEY", "hunter2-pass"}},
       {"hunter2-pass"},
       "hunter2-pass",
       0},
      {"the pattern ignores the name's case",
       {{"db_password", "hunter2-pass"}},
       {"=hunter2-pass"},
       "=[MASKED]",
       1},
      {"each line of a multi-line value",
       {{"SSH_SECRET", "-----BEGIN-----\r\nline-two-secret\nend\n"}},
       {"got line-two-secret and -----BEGIN----- and end"},
       "got [MASKED] and [MASKED] and end",
       2},
      {"the whole multi-line value, JSON-escaped",
       {{"SSH_SECRET", "first-line\nsecond-line"}},
       {"{\"k\": \"first-line\\nsecond-line\"}"},
       "{\"k\": \"[MASKED]\"}",
       1},
      {"JSON-escaped",
       {{"API_TOKEN", "pa\"ss\\w\xC3\xB6rd\n"}},
       {"\"pa\\\"ss\\\\w\xC3\xB6rd\\n\" \"pa\\\"ss\\\\w\\u00f6rd\\n\""},
       "\"[MASKED]\" \"[MASKED]\"",
       2},
      {"percent-encoded, either case of hex digits",
       {{"DB_PASSWORD", "p@ss:w/rd \xC3\xBC"}},
       {"https://u:p%40ss%3Aw%2Frd%20%C3%BC@host/ p%40ss%3aw%2frd%20%c3%bc"},
       "https://u:[MASKED]@host/ [MASKED]",
       2},
      {"base64 at offset 0",
       {{"API_TOKEN", "correct-horse-battery"}},
       {"Y29ycmVjdC1ob3JzZS1iYXR0ZXJ5IQ=="},
       "[MASKED]IQ==",
       1},
      {"base64 at offset 1",
       {{"API_TOKEN", "correct-horse-battery"}},
       {"dWNvcnJlY3QtaG9yc2UtYmF0dGVyeSE="},
       "dW[MASKED]SE=",
       1},
      {"base64 at offset 2, split across reads",
       {{"API_TOKEN", "correct-horse-battery"}},
       {"dXNjb3JyZWN0LW", "hvcnNlLWJhdHRlcnkh"},
       "dXN[MASKED]kh",
       1},
      {"no base64 below 12 bytes",
       {{"API_TOKEN", "short-pass1"}},
       {"c2hvcnQtcGFzczE= short-pass1"},
       "c2hvcnQtcGFzczE= [MASKED]",
       1},
      {"too short", {{"API_TOKEN", "abc12"}}, {"abc12 stays"}, "abc12 stays", 0},
      {"overlapping values become one",
       {{"A_TOKEN", "abcdefgh"}, {"B_TOKEN", "efghijkl"}},
       {"xxabcdefghijklxx"},
       "xx[MASKED]xx",
       1},
      {"overlapping, the later one first",
       {{"A_TOKEN", "efghijkl"}, {"B_TOKEN", "abcdefgh"}},
       {"xxabcd", "efghijkl"},
       "xx[MASKED]",
       1},
      {"a value that is a prefix of another",
       {{"A_TOKEN", "secret-1"}, {"B_TOKEN", "secret-12345"}},
       {"secret-123456 secret-1234 secret-1"},
       "[MASKED]6 [MASKED]234 [MASKED]",
       3},
      {"values that touch stay two",
       {{"A_TOKEN", "aaaaaa"}, {"B_TOKEN", "bbbbbb"}},
       {"aaaaaabbbbbb"},
       "[MASKED][MASKED]",
       2},
      {"a value that overlaps itself",
       {{"A_TOKEN", "ababab"}},
       {"abababababab-ababab"},
       "[MASKED]-[MASKED]",
       2},
      {"a near miss at the end", {{"A_TOKEN", "hunter2-pass"}}, {"hunter2-pas"}, "hunter2-pas", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Secrets secrets = CollectSecrets(patterns, c.env);
    const SecretMatcher matcher(secrets.forms);
    std::string whole;
    for (const std::string& piece : c.pieces) whole += piece;

    std::string scratch;
    const SecretMatcher::Masked once = matcher.Mask(whole, scratch);
    EXPECT_EQ(once.text, c.masked);
    EXPECT_EQ(once.count, c.count);
    std::uint64_t count = 0;
    EXPECT_EQ(Streamed(matcher, c.pieces, &count), c.masked);
    EXPECT_EQ(count, c.count);
    // Every split in two, and byte by byte.
    for (std::size_t cut = 1; cut < whole.size(); ++cut) {
      ASSERT_EQ(Streamed(matcher, {whole.substr(0, cut), whole.substr(cut)}), c.masked) << cut;
    }
    std::vector<std::string> bytes;
    for (const char ch : whole) bytes.emplace_back(1, ch);
    EXPECT_EQ(Streamed(matcher, bytes), c.masked);
  }
}

TEST(MaskTest, ShortValuesAreNamedNeverShownAndEmptyOnesIgnored) {
  const std::vector<std::string> patterns = {"*_TOKEN"};
  const Secrets secrets = CollectSecrets(
      patterns, {{"A_TOKEN", "12345"}, {"B_TOKEN", ""}, {"C_TOKEN", "123456"}, {"OTHER", "x"}});
  EXPECT_EQ(secrets.too_short, std::vector<std::string>{"A_TOKEN"});
  EXPECT_EQ(secrets.masked_variables, 1u);
  const std::string text = TooShortText(secrets.too_short);
  EXPECT_EQ(text, "Not masked, shorter than 6 bytes: A_TOKEN");
  EXPECT_EQ(SecretMatcher(secrets.forms).Mask("12345 123456"), "12345 [MASKED]");
}

TEST(MaskTest, TextWithoutSecretsIsNotCopied) {
  const SecretMatcher none(std::vector<std::string>{});
  const SecretMatcher some({"hunter2-pass"});
  const std::string text = "nothing to see: hunter2-pas hunter2_pass";
  std::string scratch;
  for (const SecretMatcher* m : {&none, &some}) {
    const SecretMatcher::Masked masked = m->Mask(text, scratch);
    EXPECT_EQ(masked.text.data(), text.data());
    EXPECT_EQ(masked.count, 0u);
  }
  EXPECT_TRUE(none.empty());
}

// Every byte inside an occurrence of a secret, runs of overlapping occurrences
// as one: the rule the matcher must follow, the slow way.
std::string NaiveMask(const std::vector<std::string>& secrets, const std::string& text) {
  std::vector<std::pair<std::size_t, std::size_t>> found;
  for (const std::string& s : secrets) {
    for (std::size_t at = text.find(s); !s.empty() && at != std::string::npos;
         at = text.find(s, at + 1))
      found.emplace_back(at, at + s.size());
  }
  std::sort(found.begin(), found.end());
  std::string out;
  std::size_t done = 0;
  for (std::size_t i = 0; i < found.size();) {
    std::size_t end = found[i].second;
    const std::size_t start = found[i].first;
    while (++i < found.size() && found[i].first < end) end = std::max(end, found[i].second);
    out.append(text, done, start - done);
    out += kMaskedText;
    done = end;
  }
  return out + text.substr(done);
}

// Enough secrets that most states have no row of the dense table, over text
// made mostly of their pieces, against the rule above.
TEST(MaskTest, ManySecretsAgreeWithTheRule) {
  std::mt19937 random(7);
  const auto word = [&](std::size_t n) {
    std::string w;
    for (std::size_t i = 0; i < n; ++i) w += static_cast<char>('a' + random() % 4);
    return w;
  };
  std::vector<std::string> secrets;
  for (int i = 0; i < 1000; ++i) secrets.push_back(word(8 + random() % 40));
  const SecretMatcher matcher(secrets);
  for (int round = 0; round < 10; ++round) {
    std::string text;
    while (text.size() < 2000) {
      const std::string& s = secrets[random() % secrets.size()];
      text += random() % 2 ? s.substr(random() % s.size()) : word(random() % 30);
    }
    const std::string want = NaiveMask(secrets, text);
    ASSERT_EQ(matcher.Mask(text), want) << round;
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t n = random() % 60;
      pieces.push_back(text.substr(at, n));
      at += n;
    }
    ASSERT_EQ(Streamed(matcher, pieces), want) << round;
  }
}

}  // namespace
}  // namespace brindle::job

// Replaces every occurrence of known secret byte strings in text with
// "[MASKED]".
//
// A SecretMatcher is built once per job from the secrets (job/secrets.h gives
// their forms): an Aho-Corasick automaton, so each byte of text costs one table
// step whatever the number of secrets, and no secret is searched for on its
// own. Every byte that belongs to an occurrence of a secret is masked:
// occurrences that share bytes (two values that overlap, a value that is a
// prefix of another) become one "[MASKED]", so no part of the longer one stays
// in sight; occurrences that only touch stay two. Bytes are compared exactly
// (no case folding, no decoding).
//
// Mask() masks a whole text, such as a log entry. A MaskStream masks a text that
// arrives in pieces: it holds back the end of each piece that could still begin
// a secret (never more than the longest secret), so a secret split across two
// reads is masked as if it came in one; for any split its output is Mask() of
// the whole.
//
// Most text holds no secret, and a whole text is first sampled for that: every
// secret is at least `shortest` bytes long, so any occurrence holds a 4-byte
// piece of one of the secrets' first `shortest` bytes at a position that is a
// multiple of shortest - 3. Only text where such a sample hits a set of those
// pieces (hashed into a bit set) goes through the automaton.
//
// Memory: a state per byte of the secrets (fewer where they share beginnings).
// The shallowest states, where text that holds no secret spends nearly all its
// time, get a full transition table (at most kDenseTableBytes); deeper ones keep
// their own edges and fall back along failure links.
//
// Threads: a built matcher is immutable and may be shared between threads; a
// MaskStream belongs to one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::job {

inline constexpr std::string_view kMaskedText = "[MASKED]";

class SecretMatcher {
 public:
  static constexpr std::size_t kDenseTableBytes = std::size_t{256} << 10;

  // Empty secrets are ignored; none at all gives a matcher that masks nothing.
  explicit SecretMatcher(const std::vector<std::string>& secrets);

  bool empty() const { return longest_ == 0; }
  std::size_t longest() const { return longest_; }
  std::size_t shortest() const { return shortest_; }

  struct Masked {
    std::string_view text;  // `text` itself when it holds no secret, else `scratch`
    std::size_t count = 0;  // occurrences replaced
  };
  Masked Mask(std::string_view text, std::string& scratch) const;
  std::string Mask(std::string_view text) const;

 private:
  friend class MaskStream;
  using State = std::uint32_t;
  // A dense entry is the target's row offset; with this bit set, the target's
  // index instead, for a target that ends a secret or has no row (the slow path).
  static constexpr State kSlow = 0x80000000u;
  static constexpr State kNone = 0xFFFFFFFFu;

  bool Ends(State s) const { return out_len_[s] != 0 || dict_[s] != kNone; }
  // No secret ends here and the state has a row: the fast loop may run from it.
  bool Quiet(State s) const { return s < dense_count_ && !Ends(s); }
  State Step(State s, unsigned char byte) const;
  // False when no secret can be in the text (the sampling above).
  bool Sampled(std::string_view text) const;
  // True when the automaton finds a secret in the text.
  bool Holds(std::string_view text) const;

  static constexpr std::size_t kPiece = 4;
  static constexpr int kPieceBits = 17;  // a 16 KiB bit set
  static std::uint32_t PieceHash(const char* at);

  std::array<std::uint8_t, 256> class_{};  // byte -> column
  std::uint32_t columns_ = 1;
  std::uint32_t dense_count_ = 1;  // states [0, dense_count_) have rows
  std::vector<State> dense_;       // dense_count_ rows of columns_ entries
  // Per state, in breadth-first order (the root is 0):
  std::vector<State> fail_;             // longest proper suffix that is a state
  std::vector<State> dict_;             // nearest state along fail_ that ends a secret
  std::vector<std::uint32_t> out_len_;  // the secret ending here, or 0
  std::vector<std::uint32_t> depth_;
  std::vector<std::uint32_t> edge_begin_;  // edges of a state, sorted by byte
  std::vector<unsigned char> edge_byte_;
  std::vector<State> edge_to_;
  std::size_t longest_ = 0;
  std::size_t shortest_ = 0;
  std::size_t stride_ = 0;  // 0: secrets too short to sample for
  std::vector<std::uint64_t> pieces_;
};

class MaskStream {
 public:
  explicit MaskStream(const SecretMatcher& matcher) : m_(&matcher) {}

  // The next piece of the text: appends to `out` what no secret can still
  // change.
  void Feed(std::string_view piece, std::string& out);
  // The text ended: appends what was held back. The stream is then ready for
  // another text.
  void Finish(std::string& out);

  std::uint64_t masked() const { return masked_; }  // occurrences, over every text
  std::size_t held() const { return held_.size(); }

 private:
  struct Match {
    std::uint64_t start, end;
  };
  // The text fed so far that is not emitted yet: held_ from done_, then the
  // piece being fed from base.
  struct Input {
    std::uint64_t base;
    std::string_view piece;
  };
  void Emit(const Input& in, std::uint64_t from, std::uint64_t to, std::string& out) const;
  void AddMatches(SecretMatcher::State s, std::uint64_t end);
  // Writes out what no match starting at `limit` or later can change: the text
  // before each run of overlapping matches, and the run's "[MASKED]" once no
  // later match can overlap it.
  void Resolve(const Input& in, std::uint64_t limit, std::string& out);

  const SecretMatcher* m_;
  SecretMatcher::State state_ = 0;
  std::uint64_t pos_ = 0;         // bytes of this text fed
  std::uint64_t done_ = 0;        // bytes of this text emitted or masked
  bool run_open_ = false;         // the run of matches ending at done_ may still grow
  std::uint64_t held_start_ = 0;  // where held_ starts
  std::string held_;
  std::vector<Match> pending_;  // found, not yet in a run: one per start, the longest
  std::uint64_t masked_ = 0;
};

}  // namespace brindle::job

/*
 * Finds secrets with one automaton and replaces each run of overlapping occurrences. The
 * constructor builds a trie, links and renumbers its states breadth first, then derives the
 * transition table and the sampling set from them. Mask on a whole text tries the cheapest test
 * first (length, samples, automaton) and rewrites only on a real hit, through a MaskStream. The
 * stream works in absolute text positions: Feed advances the state, AddMatches records
 * occurrences, Resolve merges and writes them, and Emit copies plain text from the held bytes or
 * the current piece.
 */
#include "job/masker.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

namespace brindle::job {

SecretMatcher::SecretMatcher(const std::vector<std::string>& secrets) {
  // The trie, in the order the secrets add its nodes.
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> kids;
    std::uint32_t out = 0;
  };
  std::vector<Node> trie(1);
  std::array<std::uint32_t, 256> root_kids;
  root_kids.fill(kNone);
  // The root has a direct table because it can have up to 256 children and the failure walks below
  // end there; other nodes scan their short lists.
  const auto child = [&](std::uint32_t u, unsigned char b) {
    if (u == 0) return root_kids[b];
    for (const auto& [c, v] : trie[u].kids) {
      if (c == b) return v;
    }
    return kNone;
  };
  std::array<bool, 256> used{};
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    shortest_ = shortest_ == 0 ? secret.size() : std::min(shortest_, secret.size());
    longest_ = std::max(longest_, secret.size());
    std::uint32_t u = 0;
    for (const char ch : secret) {
      const auto b = static_cast<unsigned char>(ch);
      used[b] = true;
      std::uint32_t v = child(u, b);
      if (v == kNone) {
        v = static_cast<std::uint32_t>(trie.size());
        // This may move the nodes, so trie[u] is indexed again afterwards instead of being held by
        // reference.
        trie.emplace_back();
        trie[u].kids.emplace_back(b, v);
        if (u == 0) root_kids[b] = v;
      }
      u = v;
    }
    trie[u].out = static_cast<std::uint32_t>(secret.size());
  }

  // Breadth first, so that a state's failure target comes before it and the
  // shallowest states are the ones with rows.
  const std::size_t count = trie.size();
  std::vector<std::uint32_t> order{0};
  order.reserve(count);
  std::vector<std::uint32_t> fail_of(count, 0);
  for (std::size_t next = 0; next < order.size(); ++next) {
    const std::uint32_t u = order[next];
    std::sort(trie[u].kids.begin(), trie[u].kids.end());
    for (const auto& [b, v] : trie[u].kids) {
      if (u != 0) {
        // Walks ever shorter suffixes of u until one has a child for b. With secrets "abc" and
        // "bd", the node "ab" gets "b" as its target. Children of the root keep the root.
        for (std::uint32_t f = fail_of[u];; f = fail_of[f]) {
          const std::uint32_t w = child(f, b);
          if (w != kNone) {
            fail_of[v] = w;
            break;
          }
          if (f == 0) break;
        }
      }
      order.push_back(v);
    }
  }
  std::vector<State> index(count);
  // From here states are numbered by their place in breadth-first order, so fail_[i] < i for each
  // state but the root. The dict_ line and the row copies below rely on that.
  for (std::size_t i = 0; i < count; ++i) index[order[i]] = static_cast<State>(i);
  fail_.resize(count);
  dict_.assign(count, kNone);
  out_len_.resize(count);
  depth_.assign(count, 0);
  edge_begin_.reserve(count + 1);
  for (std::size_t i = 0; i < count; ++i) {
    const Node& node = trie[order[i]];
    fail_[i] = index[fail_of[order[i]]];
    out_len_[i] = node.out;
    if (i > 0) dict_[i] = out_len_[fail_[i]] != 0 ? fail_[i] : dict_[fail_[i]];
    // The edges of state s lie in [edge_begin_[s], edge_begin_[s + 1]); the extra entry pushed
    // after the loop closes the last state's range.
    edge_begin_.push_back(static_cast<std::uint32_t>(edge_to_.size()));
    for (const auto& [b, v] : node.kids) {
      edge_byte_.push_back(b);
      edge_to_.push_back(index[v]);
      depth_[index[v]] = depth_[i] + 1;
    }
  }
  edge_begin_.push_back(static_cast<std::uint32_t>(edge_to_.size()));

  // Bytes no secret holds share one column.
  std::uint32_t columns = 0;
  for (std::size_t b = 0; b < 256; ++b) {
    // Secrets made of a, b and c use columns 0 to 2, all other bytes share column 3, and columns_
    // is 4. If all 256 bytes are used there is no shared column, so the index still fits a byte.
    if (used[b]) class_[b] = static_cast<std::uint8_t>(columns++);
  }
  if (columns < 256) {
    for (std::size_t b = 0; b < 256; ++b) {
      if (!used[b]) class_[b] = static_cast<std::uint8_t>(columns);
    }
    ++columns;
  }
  columns_ = columns;
  // With 4 columns up to 16384 states get rows, with 256 columns up to 256. The root always has
  // one, which is where Step's fallback ends.
  dense_count_ = static_cast<std::uint32_t>(std::min<std::size_t>(
      count, std::max<std::size_t>(1, kDenseTableBytes / sizeof(State) / columns_)));
  std::vector<State> to(std::size_t{dense_count_} * columns_, 0);
  for (State s = 0; s < dense_count_; ++s) {
    State* row = &to[std::size_t{s} * columns_];
    // A missing edge behaves as it does in the failure target, whose row is already complete; the
    // state's own edges then overwrite the copy.
    if (s != 0) std::copy_n(&to[std::size_t{fail_[s]} * columns_], columns_, row);
    for (std::uint32_t e = edge_begin_[s]; e < edge_begin_[s + 1]; ++e)
      row[class_[edge_byte_[e]]] = edge_to_[e];
  }
  dense_.resize(to.size());
  // Quiet reads out_len_, dict_ and dense_count_, so those must be final before this encoding.
  for (std::size_t i = 0; i < to.size(); ++i)
    dense_[i] = Quiet(to[i]) ? to[i] * columns_ : (kSlow | to[i]);

  if (shortest_ >= kPiece) {
    // For a shortest secret of 8 bytes the stride is 5, and the pieces at offsets 0 to 4 of each
    // secret go into the set. Any five positions in a row include a multiple of 5, so a sample of
    // the text must land on one of them.
    stride_ = shortest_ - kPiece + 1;
    pieces_.assign((std::size_t{1} << kPieceBits) / 64, 0);
    for (const std::string& secret : secrets) {
      for (std::size_t at = 0; !secret.empty() && at < stride_; ++at) {
        const std::uint32_t h = PieceHash(secret.data() + at);
        pieces_[h / 64] |= std::uint64_t{1} << (h % 64);
      }
    }
  }
}

std::uint32_t SecretMatcher::PieceHash(const char* at) {
  std::uint32_t piece;
  std::memcpy(&piece, at, sizeof piece);
  return (piece * 0x9E3779B1u) >> (32 - kPieceBits);
}

// A hit may be a collision or a stray piece, so it only means that the automaton has to look; a
// miss is final. Needs stride_ to be nonzero, or the loop would not advance.
bool SecretMatcher::Sampled(std::string_view text) const {
  if (text.size() < shortest_) return false;
  for (std::size_t at = 0; at + kPiece <= text.size(); at += stride_) {
    const std::uint32_t h = PieceHash(text.data() + at);
    if ((pieces_[h / 64] >> (h % 64) & 1) != 0) return true;
  }
  return false;
}

SecretMatcher::State SecretMatcher::Step(State s, unsigned char byte) const {
  for (;;) {
    if (s < dense_count_) {
      const State e = dense_[std::size_t{s} * columns_ + class_[byte]];
      return (e & kSlow) != 0 ? (e & ~kSlow) : e / columns_;
    }
    for (std::uint32_t e = edge_begin_[s]; e < edge_begin_[s + 1]; ++e) {
      if (edge_byte_[e] == byte) return edge_to_[e];
    }
    // No edge for this byte: try it again from the longest shorter suffix. State numbers fall each
    // time, so a state with a row is reached.
    s = fail_[s];
  }
}

bool SecretMatcher::Holds(std::string_view text) const {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  State s = 0;
  for (std::size_t i = 0; i < n;) {
    if (Quiet(s)) {
      // row holds the state as a table offset, which saves a multiplication per byte; the loop
      // leaves at the first entry marked kSlow.
      std::uint32_t row = s * columns_;
      State e = 0;
      for (; i < n; ++i) {
        e = dense_[row + class_[p[i]]];
        if ((e & kSlow) != 0) break;
        row = e;
      }
      if (i == n) return false;
      s = e & ~kSlow;
    } else {
      s = Step(s, p[i]);
    }
    ++i;
    if (Ends(s)) return true;
  }
  return false;
}

// The returned view points into text or into scratch, so both must outlive it, and text must not
// itself lie in scratch, which is cleared before text is read.
SecretMatcher::Masked SecretMatcher::Mask(std::string_view text, std::string& scratch) const {
  // Text without a secret, by far the most common, is only read.
  if (empty() || text.size() < shortest_) return {text, 0};
  if (stride_ != 0 && !Sampled(text)) return {text, 0};
  if (!Holds(text)) return {text, 0};
  MaskStream stream(*this);
  scratch.clear();
  stream.Feed(text, scratch);
  stream.Finish(scratch);
  return {scratch, static_cast<std::size_t>(stream.masked())};
}

std::string SecretMatcher::Mask(std::string_view text) const {
  std::string scratch;
  const Masked masked = Mask(text, scratch);
  return masked.count == 0 ? std::string(text) : scratch;
}

void MaskStream::Emit(const Input& in, std::uint64_t from, std::uint64_t to,
                      std::string& out) const {
  // The range may straddle both buffers: with base 10 and held_start_ 7, the range 7 to 12 takes
  // three bytes from held_ and two from the piece.
  if (from < in.base) {
    const std::uint64_t end = std::min(to, in.base);
    out.append(held_, from - held_start_, end - from);
    from = end;
  }
  if (from < to) out.append(in.piece.substr(from - in.base, to - from));
}

void MaskStream::AddMatches(SecretMatcher::State s, std::uint64_t end) {
  const SecretMatcher& m = *m_;
  // Longest first along the chain, so the starts grow.
  for (SecretMatcher::State t = m.out_len_[s] != 0 ? s : m.dict_[s]; t != SecretMatcher::kNone;
       t = m.dict_[t]) {
    const std::uint64_t start = end - m.out_len_[t];
    if (start < done_) {
      // It starts after the open run's first match (every match that starts
      // sooner was found before the run opened), so it overlaps the run.
      if (run_open_) done_ = std::max(done_, end);
      continue;
    }
    // For "ab" and "abcd" both starting at 0, the entry's end moves from 2 to 4.
    const auto same = std::find_if(pending_.begin(), pending_.end(),
                                   [&](const Match& p) { return p.start == start; });
    if (same != pending_.end()) {
      same->end = end;  // found later, so longer
    } else {
      pending_.push_back({start, end});
    }
  }
}

// limit is the earliest start a match not yet found can have. With secrets "abc" and "bcde" in
// "abcdex", "abc" opens a run ending at 3, "bcde" stretches it to 5, and at "x" limit is 6, so a
// single "[MASKED]" is written.
void MaskStream::Resolve(const Input& in, std::uint64_t limit, std::string& out) {
  for (;;) {
    if (run_open_) {
      // pending_ is unsorted, so a grown run may now reach a match already passed over; repeat
      // until nothing changes. The strict comparison keeps matches that only touch apart.
      for (bool grew = true; grew;) {
        grew = false;
        for (const Match& p : pending_) {
          if (p.start < done_ && p.end > done_) {
            done_ = p.end;
            grew = true;
          }
        }
      }
      std::erase_if(pending_, [&](const Match& p) { return p.start < done_; });
      if (limit < done_) return;  // a later match may still overlap the run
      out += kMaskedText;
      ++masked_;
      run_open_ = false;
    }
    const auto first =
        std::min_element(pending_.begin(), pending_.end(),
                         [](const Match& a, const Match& b) { return a.start < b.start; });
    // A match that starts at limit may still get a longer one at the same start, so it waits.
    if (first == pending_.end() || first->start >= limit) return;
    Emit(in, done_, first->start, out);
    run_open_ = true;
    done_ = first->end;
    pending_.erase(first);
  }
}

// With the secret "token", feeding "xto" writes "x" and holds "to"; feeding "ken" then records a
// match from 1 to 6, which Finish or a later piece writes out.
void MaskStream::Feed(std::string_view piece, std::string& out) {
  const SecretMatcher& m = *m_;
  const Input in{pos_, piece};
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const std::size_t n = piece.size();
  SecretMatcher::State s = state_;
  for (std::size_t i = 0; i < n;) {
    // The fast loop calls neither AddMatches nor Resolve, so it may run only with nothing pending
    // and no open run.
    if (pending_.empty() && !run_open_ && m.Quiet(s)) {
      std::uint32_t row = s * m.columns_;
      SecretMatcher::State e = 0;
      for (; i < n; ++i) {
        e = m.dense_[row + m.class_[p[i]]];
        if ((e & SecretMatcher::kSlow) != 0) break;
        row = e;
      }
      if (i == n) {
        s = row / m.columns_;
        break;
      }
      s = e & ~SecretMatcher::kSlow;
    } else {
      s = m.Step(s, p[i]);
    }
    ++i;
    const std::uint64_t at = in.base + i;
    if (m.Ends(s)) AddMatches(s, at);
    if (run_open_ || !pending_.empty()) Resolve(in, at - m.depth_[s], out);
  }
  state_ = s;
  pos_ = in.base + n;
  // Only the bytes the current state has matched can still begin a secret. (An
  // open run ends after them.)
  const std::uint64_t settled = pos_ - m.depth_[s];
  if (!run_open_ && done_ < settled) {
    Emit(in, done_, settled, out);
    done_ = settled;
  }
  // Runs after the Emit above, which still needs the old held_ and held_start_. If done_ lies
  // before this piece, part of the older text is still undecided and the piece is added to it.
  if (done_ >= in.base) {
    held_.assign(piece.substr(done_ - in.base));
  } else {
    held_.erase(0, done_ - held_start_);
    held_.append(piece);
  }
  held_start_ = done_;
}

void MaskStream::Finish(std::string& out) {
  const Input in{pos_, {}};
  // Nothing can follow, so the largest limit closes each run. The remaining text then comes from
  // held_ alone, as the piece is empty. masked_ is not reset.
  Resolve(in, std::numeric_limits<std::uint64_t>::max(), out);
  Emit(in, done_, pos_, out);
  state_ = 0;
  run_open_ = false;
  pos_ = done_ = held_start_ = 0;
  held_.clear();
  pending_.clear();
}

}  // namespace brindle::job

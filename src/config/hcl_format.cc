// HCL settings files (.hcl, .tfvars). Hand-written: Debian ships no C or C++ HCL
// library. Reads the common syntax of HCL: attributes (key = value, key: value),
// blocks with optional labels (each label one more level of nesting), objects,
// lists, quoted strings with escapes, heredocs, numbers, true/false/null and the
// three comment styles. Repeated blocks of one name merge into one map. Writes
// attributes and nested maps as blocks, two-space indented.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "config/flat_text.h"
#include "config/formats.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace brindle::config {
namespace {

// Body and Expr call each other with depth + 1 and fail once it passes this limit, so deeply
// nested input ends in an error rather than a stack overflow. A nested block costs one level,
// while an object given as a value costs two: one for Expr and one for the Body inside it.
constexpr int kMaxDepth = 256;

enum class Tok {
  kIdent,
  kString,
  kNumber,
  kLBrace,
  kRBrace,
  kLBrack,
  kRBrack,
  kEquals,
  kColon,
  kComma,
  kEnd
};

// A default token is kEnd, which Next returns as it stands when the text runs out. Punctuation
// leaves text empty. line is where the token starts, so a heredoc carries the line of its "<<".
struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // identifier, decoded string, or number text
  std::size_t line = 1;
};

bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// The dot and hyphen make a reference such as var.my-name one token. As a key, a.b is therefore a
// single name too, and the parser does not split it into levels. Heredoc markers use the same set.
bool IsIdentChar(char c) {
  return IsIdentStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Each call to Next reads one token from pos_ and counts newlines in line_ as it goes. The lexer
// holds a view, so the text must outlive it, but tokens own copies of their text.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  // Newlines are skipped like blanks and give no token, so they do not separate items: "a = 1 b =
  // 2" on one line parses as two attributes.
  Result<Token> Next() {
    if (Error e = SkipSpaceAndComments()) return e;
    Token t;
    // Taken before the token is read, because a heredoc moves line_ forward.
    t.line = line_;
    if (pos_ >= s_.size()) return t;
    const char c = s_[pos_];
    switch (c) {
      case '{':
        ++pos_;
        t.kind = Tok::kLBrace;
        return t;
      case '}':
        ++pos_;
        t.kind = Tok::kRBrace;
        return t;
      case '[':
        ++pos_;
        t.kind = Tok::kLBrack;
        return t;
      case ']':
        ++pos_;
        t.kind = Tok::kRBrack;
        return t;
      case '=':
        ++pos_;
        t.kind = Tok::kEquals;
        return t;
      case ':':
        ++pos_;
        t.kind = Tok::kColon;
        return t;
      case ',':
        ++pos_;
        t.kind = Tok::kComma;
        return t;
      case '"': {
        Result<std::string> str = QuotedString();
        if (!str.ok()) return str.error();
        t.kind = Tok::kString;
        t.text = std::move(str).value();
        return t;
      }
      case '<': {
        Result<std::string> str = Heredoc();
        if (!str.ok()) return str.error();
        t.kind = Tok::kString;
        t.text = std::move(str).value();
        return t;
      }
      default:
        break;
    }
    // A sign starts a number when a digit or dot follows, as in -5 or -.5, and a dot when a digit
    // follows. A lone sign falls through to the error at the end.
    if (IsDigit(c) ||
        ((c == '-' || c == '+') && pos_ + 1 < s_.size() &&
         (IsDigit(s_[pos_ + 1]) || s_[pos_ + 1] == '.')) ||
        (c == '.' && pos_ + 1 < s_.size() && IsDigit(s_[pos_ + 1]))) {
      const std::size_t start = pos_++;
      // Deliberately loose: hex digits, x, dots and signed exponents are taken in any order, and
      // Number judges the result. So 12abc becomes one token and is rejected whole, while in 1e-5
      // the minus is taken because it follows the e.
      while (pos_ < s_.size() &&
             (IsDigit(s_[pos_]) || s_[pos_] == '.' || s_[pos_] == 'e' || s_[pos_] == 'E' ||
              s_[pos_] == 'x' || s_[pos_] == 'X' || (s_[pos_] >= 'a' && s_[pos_] <= 'f') ||
              (s_[pos_] >= 'A' && s_[pos_] <= 'F') ||
              ((s_[pos_] == '+' || s_[pos_] == '-') &&
               (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E')))) {
        ++pos_;
      }
      t.kind = Tok::kNumber;
      t.text = std::string(s_.substr(start, pos_ - start));
      return t;
    }
    if (IsIdentStart(c)) {
      const std::size_t start = pos_;
      while (pos_ < s_.size() && IsIdentChar(s_[pos_])) ++pos_;
      t.kind = Tok::kIdent;
      t.text = std::string(s_.substr(start, pos_ - start));
      return t;
    }
    return Fail(std::string("unexpected character ") + (static_cast<unsigned char>(c) < 0x20
                                                            ? std::string("control")
                                                            : "'" + std::string(1, c) + "'"));
  }

  // Uses the line reached so far, which for an unterminated heredoc lies beyond its opening.
  // Parser::Fail uses the starting line of the current token instead.
  Error Fail(const std::string& what) const {
    return Error("hcl: line " + std::to_string(line_) + ": " + what);
  }

 private:
  Error SkipSpaceAndComments() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '#' || (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/')) {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        const std::size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return Fail("unterminated comment");
        // The jump to the end of the comment passes over its newlines, so they are counted here to
        // keep later error lines right.
        for (std::size_t i = pos_; i < end; ++i) {
          if (s_[i] == '\n') ++line_;
        }
        pos_ = end + 2;
      } else {
        break;
      }
    }
    return Error();
  }

  // Expects pos_ on the opening quote and leaves it after the closing one. The result is decoded
  // text, and a raw newline is an error; text of several lines needs \n or a heredoc.
  Result<std::string> QuotedString() {
    std::string out;
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\n') return Fail("newline in string");
      if ((c == '$' || c == '%') && s_.substr(pos_, 3) == std::string{c, c, '{'}) {
        out += c;  // "$${" is a literal "${"
        out += '{';
        pos_ += 3;
        continue;
      }
      // Quotes and backslashes inside the braces are copied without decoding, so "${f("x")}" does
      // not end at its inner quote. The depth count lets "${a{b}c}" run 1, 2, 1, 0 and stop at the
      // last brace. The text "${a}" comes out the same as from the escaped form "$${a}".
      if ((c == '$' || c == '%') && pos_ + 1 < s_.size() && s_[pos_ + 1] == '{') {
        // A template sequence is kept as written, up to its matching brace.
        int depth = 0;
        while (pos_ < s_.size()) {
          const char d = s_[pos_];
          if (d == '\n') return Fail("newline in string");
          out += d;
          ++pos_;
          if (d == '{') ++depth;
          if (d == '}' && --depth == 0) break;
        }
        // Reached with a nonzero depth when the input ends before the braces balance.
        if (depth != 0) return Fail("unterminated template sequence");
        continue;
      }
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return Fail("unterminated string");
        const char e = s_[pos_ + 1];
        pos_ += 2;
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case 'u':
          case 'U': {
            const std::size_t digits = e == 'u' ? 4 : 8;
            if (pos_ + digits > s_.size()) return Fail("invalid escape");
            std::uint32_t cp = 0;
            auto [p, ec] = std::from_chars(s_.data() + pos_, s_.data() + pos_ + digits, cp, 16);
            if (ec != std::errc() || p != s_.data() + pos_ + digits) return Fail("invalid escape");
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
            utf8::Append(out, cp);
            pos_ += digits;
            break;
          }
          default:
            return Fail(std::string("invalid escape \\") + e);
        }
        continue;
      }
      out += c;
      ++pos_;
    }
    return Fail("unterminated string");
  }

  // Returns the lines between the opening line and the marker, each ended by a newline, with no
  // escapes decoded. Carriage returns at line ends are dropped, so CRLF files give the same text.
  // With no lines in between, the result is empty.
  Result<std::string> Heredoc() {
    if (s_.substr(pos_, 2) != "<<") return Fail("unexpected character '<'");
    pos_ += 2;
    const bool indented = pos_ < s_.size() && s_[pos_] == '-';
    if (indented) ++pos_;
    const std::size_t start = pos_;
    while (pos_ < s_.size() && IsIdentChar(s_[pos_])) ++pos_;
    const std::string_view marker = s_.substr(start, pos_ - start);
    if (marker.empty()) return Fail("heredoc without marker");
    if (pos_ < s_.size() && s_[pos_] == '\r') ++pos_;
    if (pos_ >= s_.size() || s_[pos_] != '\n') return Fail("heredoc marker must end its line");
    ++pos_;
    ++line_;
    std::vector<std::string_view> lines;
    while (pos_ < s_.size()) {
      std::size_t end = s_.find('\n', pos_);
      if (end == std::string_view::npos) end = s_.size();
      std::string_view line = s_.substr(pos_, end - pos_);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos_ = end < s_.size() ? end + 1 : end;
      ++line_;
      std::string_view trimmed = line;
      while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t'))
        trimmed.remove_prefix(1);
      // Blanks before the marker are accepted with "<<" as well as "<<-", but nothing may follow
      // it: a line "EOT," is content and does not close the heredoc.
      if (trimmed == marker) {
        std::size_t strip = 0;
        if (indented && !lines.empty()) {
          // The "<<-" form removes the smallest indentation among lines that hold more than
          // blanks. Lines indented by 4 and 6 give 4, leaving 0 and 2. The marker's own
          // indentation does not count.
          strip = std::string_view::npos;
          for (std::string_view l : lines) {
            const std::size_t n = l.find_first_not_of(" \t");
            if (n != std::string_view::npos) strip = std::min(strip, n);
          }
          // With nothing but blank lines there is no minimum. Zero keeps their blanks, where npos
          // would cut each line to nothing.
          if (strip == std::string_view::npos) strip = 0;
        }
        std::string out;
        for (std::string_view l : lines) {
          // A blank line can be shorter than strip, and substr throws when its start is past the
          // end, hence the min.
          out += l.substr(std::min(strip, l.size()));
          out += '\n';
        }
        return out;
      }
      lines.push_back(line);
    }
    return Fail("unterminated heredoc");
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
};

// Recursive descent with one token of lookahead in tok_. Body stops on its closing token and
// leaves it for the caller to pass, while Expr consumes its whole value including the closing
// bracket or brace. Mixing up the two would skip or repeat a token.
class Parser {
 public:
  explicit Parser(std::string_view text) : lex_(text) {}

  Result<Map> Parse() {
    // Body looks at tok_ at once, so the first token must be loaded before it runs.
    if (Error e = Advance()) return e;
    Map map;
    if (Error e = Body(map, Tok::kEnd, 0)) return e;
    return map;
  }

 private:
  Error Advance() {
    Result<Token> t = lex_.Next();
    if (!t.ok()) return t.error();
    tok_ = std::move(t).value();
    return Error();
  }

  Error Fail(const std::string& what) const {
    return Error("hcl: line " + std::to_string(tok_.line) + ": " + what);
  }

  // Two maps under one key are joined recursively; in any other case the later value replaces the
  // earlier one. So blocks server "a" and server "b" end up as two entries under server, but a
  // second list replaces the first. Objects assigned twice to one key are joined as well.
  static void Merge(Map& into, const std::string& key, Value value) {
    auto it = into.find(key);
    if (it != into.end() && it->second.is_map() && value.is_map()) {
      for (auto& [k, v] : value.map) Merge(it->second.map, k, std::move(v));
      return;
    }
    into[key] = std::move(value);
  }

  // Items up to `close`; commas between items are allowed (object syntax).
  Error Body(Map& map, Tok close, int depth) {
    if (depth > kMaxDepth) return Fail("nesting too deep");
    while (tok_.kind != close) {
      if (tok_.kind == Tok::kComma) {
        if (Error e = Advance()) return e;
        continue;
      }
      // At the top level kEnd is the closing token and ends the loop, so the end-of-file message
      // arises just for an unclosed block or object.
      if (tok_.kind != Tok::kIdent && tok_.kind != Tok::kString) {
        return Fail(tok_.kind == Tok::kEnd ? "unexpected end of file" : "expected a key");
      }
      // Copied before Advance, which overwrites tok_.
      const std::string key = LowerKey(tok_.text);
      if (Error e = Advance()) return e;
      if (tok_.kind == Tok::kEquals || tok_.kind == Tok::kColon) {
        if (Error e = Advance()) return e;
        Value v;
        if (Error e = Expr(&v, depth + 1)) return e;
        Merge(map, key, std::move(v));
        continue;
      }
      // A block: labels, then its body.
      std::vector<std::string> path{key};
      while (tok_.kind == Tok::kIdent || tok_.kind == Tok::kString) {
        path.push_back(LowerKey(tok_.text));
        if (Error e = Advance()) return e;
      }
      // Anything other than a label, '=', ':' or '{' after the key ends up here, including a
      // number used as a label.
      if (tok_.kind != Tok::kLBrace) return Fail("expected '=' or '{' after key");
      if (Error e = Advance()) return e;
      Map inner;
      if (Error e = Body(inner, Tok::kRBrace, depth + 1)) return e;
      if (Error e = Advance()) return e;
      Value v = Value::OfMap(std::move(inner));
      // Wraps the body from the innermost label outward. For server "eu" "web" { port = 1 } the
      // path is server, eu, web: first web -> body, then eu -> web, and the merge puts that under
      // server. The path holds at least the key, so size() - 1 cannot wrap around.
      for (std::size_t i = path.size() - 1; i > 0; --i)
        v = Value::OfMap(Map{{path[i], std::move(v)}});
      Merge(map, path[0], std::move(v));
    }
    return Error();
  }

  Error Expr(Value* out, int depth) {
    if (depth > kMaxDepth) return Fail("nesting too deep");
    switch (tok_.kind) {
      case Tok::kString:
        *out = Value::Text(tok_.text);
        return Advance();
      case Tok::kNumber: {
        *out = Number(tok_.text);
        // Number returns null to signal failure, which cannot be confused with a real value
        // because the word null arrives as an identifier.
        if (out->is_null()) return Fail("invalid number " + tok_.text);
        return Advance();
      }
      case Tok::kIdent:
        // Quoted "true" or "null" arrives as kString and stays text; the bare words get here.
        if (tok_.text == "true" || tok_.text == "false") {
          *out = Value::Bool(tok_.text == "true");
        } else if (tok_.text == "null") {
          *out = Value::Null();
        } else {
          *out = Value::Text(tok_.text);  // a bare reference has no value here; keep its name
        }
        return Advance();
      case Tok::kLBrack: {
        if (Error e = Advance()) return e;
        List list;
        // The closing bracket is tested again after each comma, so [1, 2,] is accepted, while [1
        // 2] and [,] are errors.
        while (tok_.kind != Tok::kRBrack) {
          Value item;
          if (Error e = Expr(&item, depth + 1)) return e;
          list.push_back(std::move(item));
          if (tok_.kind == Tok::kComma) {
            if (Error e = Advance()) return e;
          } else if (tok_.kind != Tok::kRBrack) {
            return Fail("expected ',' or ']'");
          }
        }
        *out = Value::OfList(std::move(list));
        return Advance();
      }
      case Tok::kLBrace: {
        if (Error e = Advance()) return e;
        Map map;
        if (Error e = Body(map, Tok::kRBrace, depth + 1)) return e;
        *out = Value::OfMap(std::move(map));
        return Advance();
      }
      default:
        return Fail("expected a value");
    }
  }

  // Tries hex, then a decimal integer, then a float, and returns null when the text is not
  // entirely a number. from_chars accepts no leading plus, so that sign is stepped over first.
  static Value Number(const std::string& text) {
    std::string_view s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    // Must come before the search for an exponent: the e in 0x1e is a digit, and the text would
    // otherwise be read as a float.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
      if (ec != std::errc() || p != s.data() + s.size()) return Value::Null();
      return Value::Int(negative ? -v : v);
    }
    if (s.find_first_of(".eE") == std::string_view::npos) {
      // Parse with the minus sign so that the most negative value fits.
      const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(begin, text.data() + text.size(), v);
      if (ec == std::errc() && p == text.data() + text.size()) return Value::Int(v);
      // An integer too large for 64 bits goes on to be read as a float, so 9223372036854775808
      // becomes about 9.22e18. Text such as 12abc stops here.
      if (ec != std::errc::result_out_of_range) return Value::Null();
    }
    double d = 0;
    const char* begin = text.data() + (text[0] == '+' ? 1 : 0);
    auto [p, ec] = std::from_chars(begin, text.data() + text.size(), d);
    if ((ec != std::errc() && ec != std::errc::result_out_of_range) ||
        p != text.data() + text.size()) {
      return Value::Null();
    }
    return Value::Float(d);
  }

  Lexer lex_;
  Token tok_;
};

// Decides whether a key may be written bare. It is stricter than the lexer: a.b gets quotes, as do
// the empty key and the three words that are values.
bool IsIdentifier(std::string_view k) {
  if (k.empty() || !IsIdentStart(k[0])) return false;
  for (char c : k) {
    if (!IsIdentStart(c) && !IsDigit(c) && c != '-') return false;
  }
  return k != "true" && k != "false" && k != "null";
}

// Writes text so that QuotedString reads the same text back. A "${" in it gets a second dollar
// sign: a${b} is written as "a$${b}".
std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (AppendBackslashEscape(out, c)) continue;
    if (c == '$' || c == '%') {
      out += c;
      if (i + 1 < s.size() && s[i + 1] == '{') out += c;  // a literal, not a template
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      out += "\\u00";
      AppendHex(out, static_cast<unsigned char>(c), 2);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string Key(std::string_view k) { return IsIdentifier(k) ? std::string(k) : QuoteString(k); }

// Gives the one-line form. A null in a list is written out, since dropping it would shift the
// items after it, but a null in a map is left out together with its key.
std::string Expr(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kText:
      return QuoteString(v.text);
    case Value::Kind::kInt:
      return std::to_string(v.integer);
    case Value::Kind::kFloat: {
      // Infinity and NaN have no number syntax here, so they are written as strings and read back
      // as text.
      if (!std::isfinite(v.number)) return QuoteString(PlainFloat(v.number));
      char buf[64];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.number);
      std::string s(buf, p);
      // to_chars writes 3.0 as "3", which would read back as an integer; the suffix keeps it a
      // float. A form such as 1e+20 is already read as one.
      if (s.find_first_of(".eE") == std::string::npos) s += ".0";
      return s;
    }
    case Value::Kind::kBool:
      return v.boolean ? "true" : "false";
    case Value::Kind::kList: {
      std::string out = "[";
      for (std::size_t i = 0; i < v.list.size(); ++i) {
        if (i > 0) out += ", ";
        out += Expr(v.list[i]);
      }
      return out + "]";
    }
    case Value::Kind::kMap: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, item] : v.map) {
        if (item.is_null()) continue;
        out += first ? "" : ", ";
        // Changed after the null check, so a skipped first entry leaves no stray comma.
        first = false;
        out += Key(k) + " = " + Expr(item);
      }
      return out + "}";
    }
  }
  return "null";
}

// A map directly inside a map becomes a block, while maps inside lists go through Expr as inline
// objects. Labels are not written: nested blocks decode to the same maps. An empty map still gets
// its braces, so it survives a round trip.
void EmitBody(std::string& out, const Map& map, std::size_t indent) {
  for (const auto& [k, v] : map) {
    if (v.is_null()) continue;
    out.append(indent, ' ');
    out += Key(k);
    if (v.is_map()) {
      out += " {\n";
      EmitBody(out, v.map, indent + 2);
      out.append(indent, ' ');
      out += "}\n";
    } else {
      out += " = ";
      out += Expr(v);
      out += '\n';
    }
  }
}

}  // namespace

Result<Map> DecodeHcl(std::string_view text) {
  // Without this, the first byte of the UTF-8 byte order mark would be rejected as an unexpected
  // character.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return Parser(text).Parse();
}

std::string EncodeHcl(const Map& map) {
  std::string out;
  EmitBody(out, map, 0);
  return out;
}

}  // namespace brindle::config

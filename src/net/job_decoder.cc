// Hand-written on purpose: the job's decoding rules (document-order keys with
// repeats, a merging second "env_vars", case-folded key matching, U+FFFD for
// invalid UTF-8 and lone surrogates, type errors that do not stop the syntax
// check) are fixed exactly, and no JSON library at hand keeps repeated or
// case-variant keys while accepting invalid UTF-8.
#include "net/job_decoder.h"

#include <cstdio>
#include <string>
#include <vector>

#include "util/strings.h"
#include "util/utf8.h"

namespace brindle {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

enum class Field { kNone, kId, kImage, kDependency, kEnvVars, kScript };

struct FieldName {
  Field field;
  std::string_view name;
};
constexpr FieldName kFields[] = {
    {Field::kId, "id"},
    {Field::kImage, "image"},
    {Field::kDependency, "dependency"},
    {Field::kEnvVars, "env_vars"},
    {Field::kScript, "script"},
};

// Simple case folding restricted to what can equal an ASCII field name: ASCII
// letters, plus U+017F LATIN SMALL LETTER LONG S and U+212A KELVIN SIGN, the only
// non-ASCII code points whose simple fold is an ASCII letter.
char32_t FoldToAscii(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp - 'A' + 'a';
  if (cp == 0x017F) return 's';
  if (cp == 0x212A) return 'k';
  return cp;
}

bool FoldEquals(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char expected : name) {
    if (i >= key.size()) return false;
    std::size_t len;
    char32_t cp = utf8::Decode(key, i, &len);
    if (FoldToAscii(cp) != static_cast<char32_t>(expected)) return false;
    i += len;
  }
  return i == key.size();
}

Field MatchField(std::string_view key) {
  for (const FieldName& f : kFields) {
    if (key == f.name) return f.field;
  }
  for (const FieldName& f : kFields) {
    if (FoldEquals(key, f.name)) return f.field;
  }
  return Field::kNone;
}

// The quoted form of a byte in error messages: 'x', '\n', '\x01', '\xef'. A byte of
// a multi-byte sequence is shown as the byte, not as the character of that value.
std::string QuoteByte(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  return buf;
}

const char* KindName(char c) {
  switch (c) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    default:
      return "number";
  }
}

class Decoder {
 public:
  explicit Decoder(std::string_view s) : s_(s) {}

  Result<Job> Run() {
    Job job;
    SkipSpace();
    if (AtEnd()) return Eof();
    Error err;
    char c = s_[pos_];
    if (c == '{') {
      err = JobObject(job);
    } else if (c == 'n') {
      err = Literal("null");
    } else {
      std::size_t start = pos_;
      err = SkipValue(0);
      if (!err) TypeError(std::string("cannot decode ") + KindName(s_[start]) + " into a job");
    }
    if (err) return err;
    SkipSpace();
    if (!AtEnd()) return Invalid("after top-level value");
    if (type_error_) return *type_error_;
    return job;
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }

  void SkipSpace() {
    while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\n' || Peek() == '\r'))
      ++pos_;
  }

  static Error Eof() { return Error("unexpected end of JSON input"); }
  Error Invalid(const std::string& where) const {
    return Error("invalid character " + QuoteByte(static_cast<unsigned char>(Peek())) + " " +
                 where);
  }
  // Only the first kind mismatch is reported, and only if the text is valid JSON.
  void TypeError(std::string message) {
    if (!type_error_) type_error_ = Error("json: " + std::move(message));
  }
  void FieldTypeError(char kind, std::string_view field, std::string_view type) {
    TypeError(std::string("cannot decode ") + KindName(kind) + " into field \"" +
              std::string(field) + "\" of type " + std::string(type));
  }

  Error Literal(std::string_view word) {
    for (char expected : word) {
      if (AtEnd()) return Eof();
      if (Peek() != expected) {
        return Invalid("in literal " + std::string(word) + " (expecting " +
                       QuoteByte(static_cast<unsigned char>(expected)) + ")");
      }
      ++pos_;
    }
    return Error();
  }

  Error Number() {
    if (Peek() == '-') {
      ++pos_;
      if (AtEnd()) return Eof();
      if (Peek() < '0' || Peek() > '9') return Invalid("in numeric literal");
    }
    if (Peek() == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (AtEnd()) return Eof();
      if (Peek() < '0' || Peek() > '9') return Invalid("after decimal point in numeric literal");
      while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (AtEnd()) return Eof();
      if (Peek() < '0' || Peek() > '9') return Invalid("in exponent of numeric literal");
      while (!AtEnd() && Peek() >= '0' && Peek() <= '9') ++pos_;
    }
    return Error();
  }

  // Reads four hex digits after "\u".
  Error Hex4(char32_t* out) {
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (AtEnd()) return Eof();
      int h = HexValue(Peek());
      if (h < 0) return Invalid("in \\u hexadecimal character escape");
      v = (v << 4) | static_cast<char32_t>(h);
      ++pos_;
    }
    *out = v;
    return Error();
  }

  // Reads a string at the opening quote; decodes it into *out unless out is null.
  Error String(std::string* out) {
    ++pos_;  // opening quote
    for (;;) {
      if (AtEnd()) return Eof();
      unsigned char c = static_cast<unsigned char>(Peek());
      if (c == '"') {
        ++pos_;
        return Error();
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c == '\\') {
        ++pos_;
        if (AtEnd()) return Eof();
        char e = Peek();
        ++pos_;
        char plain = 0;
        switch (e) {
          case '"':
            plain = '"';
            break;
          case '\\':
            plain = '\\';
            break;
          case '/':
            plain = '/';
            break;
          case 'b':
            plain = '\b';
            break;
          case 'f':
            plain = '\f';
            break;
          case 'n':
            plain = '\n';
            break;
          case 'r':
            plain = '\r';
            break;
          case 't':
            plain = '\t';
            break;
          case 'u': {
            char32_t cp = 0;
            if (Error err = Hex4(&cp)) return err;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              // A high surrogate counts only when a low one follows at once;
              // otherwise it stands alone and whatever follows is read on its own.
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                std::size_t save = pos_;
                pos_ += 2;
                char32_t low = 0;
                if (Error err = Hex4(&low)) return err;
                if (low >= 0xDC00 && low <= 0xDFFF) {
                  cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else {
                  pos_ = save;
                  cp = kReplacement;
                }
              } else {
                cp = kReplacement;
              }
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
              cp = kReplacement;
            }
            if (out) utf8::Append(*out, cp);
            continue;
          }
          default:
            --pos_;
            return Invalid("in string escape code");
        }
        if (out) out->push_back(plain);
        continue;
      }
      if (c < 0x80) {
        std::size_t start = pos_;
        while (!AtEnd() && static_cast<unsigned char>(Peek()) >= 0x20 &&
               static_cast<unsigned char>(Peek()) < 0x80 && Peek() != '"' && Peek() != '\\') {
          ++pos_;
        }
        if (out) out->append(s_.substr(start, pos_ - start));
        continue;
      }
      std::size_t len;
      char32_t cp = utf8::Decode(s_, pos_, &len);
      if (out) {
        if (cp == utf8::kInvalid) {
          utf8::Append(*out, kReplacement);
        } else {
          out->append(s_.substr(pos_, len));
        }
      }
      pos_ += len;
    }
  }

  // A scalar (string, number, true, false, null) at pos_.
  Error Scalar() {
    switch (Peek()) {
      case '"':
        return String(nullptr);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        break;
    }
    if (Peek() == '-' || (Peek() >= '0' && Peek() <= '9')) return Number();
    return Invalid("looking for beginning of value");
  }

  // After '{' or ',' inside an object: white space, a key, white space, ':'.
  Error KeyAndColon(std::string* key) {
    SkipSpace();
    if (AtEnd()) return Eof();
    if (Peek() != '"') return Invalid("looking for beginning of object key string");
    if (Error err = String(key)) return err;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (Peek() != ':') return Invalid("after object key");
    ++pos_;
    return Error();
  }

  // Checks one value of any kind without keeping it. Iterative, so that deep
  // nesting costs heap, not stack; `depth` is the nesting around the value.
  Error SkipValue(int depth) {
    std::vector<char> open;  // '[' or '{' per open container
    for (;;) {
      // A value is expected here.
      SkipSpace();
      if (AtEnd()) return Eof();
      char c = Peek();
      bool value_done = true;
      if (c == '[' || c == '{') {
        if (depth + static_cast<int>(open.size()) + 1 > kMaxJsonDepth)
          return Error("exceeded max depth");
        open.push_back(c);
        ++pos_;
        SkipSpace();
        if (AtEnd()) return Eof();
        if (Peek() == (c == '[' ? ']' : '}')) {
          ++pos_;
          open.pop_back();
        } else {
          value_done = false;
          if (c == '{') {
            if (Error err = KeyAndColon(nullptr)) return err;
          }
        }
      } else if (Error err = Scalar()) {
        return err;
      }
      if (!value_done) continue;

      // After a value: close containers or move to the next element.
      bool next_value = false;
      while (!open.empty() && !next_value) {
        SkipSpace();
        if (AtEnd()) return Eof();
        char top = open.back();
        if (Peek() == ',') {
          ++pos_;
          if (top == '{') {
            if (Error err = KeyAndColon(nullptr)) return err;
          }
          next_value = true;
        } else if (Peek() == (top == '[' ? ']' : '}')) {
          ++pos_;
          open.pop_back();
        } else {
          return Invalid(top == '[' ? "after array element" : "after object key:value pair");
        }
      }
      if (!next_value) return Error();
    }
  }

  // Reads a text value into *out: a string replaces it, null leaves it as it is.
  Error TextValue(std::string* out, std::string_view field, int depth) {
    char c = Peek();
    if (c == '"') {
      std::string value;
      if (Error err = String(&value)) return err;
      *out = std::move(value);
      return Error();
    }
    if (c == 'n') return Literal("null");
    if (Error err = SkipValue(depth)) return err;
    FieldTypeError(c, field, "text");
    return Error();
  }

  Error DependencyValue(Job& job) {
    char c = Peek();
    if (c == 'n') {
      job.Dependency.reset();
      return Literal("null");
    }
    if (c != '[') {
      if (Error err = SkipValue(1)) return err;
      FieldTypeError(c, "dependency", "list of text");
      return Error();
    }
    std::vector<std::string> list;
    ++pos_;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (Peek() == ']') {
      ++pos_;
    } else {
      for (;;) {
        SkipSpace();
        if (AtEnd()) return Eof();
        std::string item;
        if (Error err = TextValue(&item, "dependency", 2)) return err;
        list.push_back(std::move(item));
        SkipSpace();
        if (AtEnd()) return Eof();
        if (Peek() == ',') {
          ++pos_;
          continue;
        }
        if (Peek() == ']') {
          ++pos_;
          break;
        }
        return Invalid("after array element");
      }
    }
    job.Dependency = std::move(list);
    return Error();
  }

  Error EnvVarsValue(Job& job) {
    char c = Peek();
    if (c == 'n') {
      job.Env_vars.reset();
      return Literal("null");
    }
    if (c != '{') {
      if (Error err = SkipValue(1)) return err;
      FieldTypeError(c, "env_vars", "map of text");
      return Error();
    }
    // A repeated "env_vars" adds to the map the first one built.
    if (!job.Env_vars) job.Env_vars.emplace();
    auto& vars = *job.Env_vars;
    ++pos_;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (Peek() == '}') {
      ++pos_;
      return Error();
    }
    for (;;) {
      std::string key;
      if (Error err = KeyAndColon(&key)) return err;
      SkipSpace();
      if (AtEnd()) return Eof();
      std::string value;
      if (Error err = TextValue(&value, "env_vars", 2)) return err;
      vars[key] = std::move(value);
      SkipSpace();
      if (AtEnd()) return Eof();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        return Error();
      }
      return Invalid("after object key:value pair");
    }
  }

  Error JobObject(Job& job) {
    ++pos_;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (Peek() == '}') {
      ++pos_;
      return Error();
    }
    for (;;) {
      std::string key;
      if (Error err = KeyAndColon(&key)) return err;
      SkipSpace();
      if (AtEnd()) return Eof();
      Error err;
      switch (MatchField(key)) {
        case Field::kId:
          err = TextValue(&job.ID, "id", 1);
          break;
        case Field::kImage:
          err = TextValue(&job.Image, "image", 1);
          break;
        case Field::kScript:
          err = TextValue(&job.Script, "script", 1);
          break;
        case Field::kDependency:
          err = DependencyValue(job);
          break;
        case Field::kEnvVars:
          err = EnvVarsValue(job);
          break;
        case Field::kNone:
          err = SkipValue(1);
          break;
      }
      if (err) return err;
      SkipSpace();
      if (AtEnd()) return Eof();
      if (Peek() == ',') {
        ++pos_;
        continue;
      }
      if (Peek() == '}') {
        ++pos_;
        return Error();
      }
      return Invalid("after object key:value pair");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::optional<Error> type_error_;
};

}  // namespace

Result<Job> DecodeJob(std::string_view body) { return Decoder(body).Run(); }

}  // namespace brindle

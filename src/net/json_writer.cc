// Hand-written on purpose: nlohmann's dump() neither escapes < > & U+2028 U+2029
// nor replaces invalid UTF-8 byte by byte, and the server receives these bodies
// byte for byte as fixed here.
#include "net/json_writer.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "util/strings.h"
#include "util/utf8.h"

namespace brindle::json {

namespace {

// Bytes copied as they are: printable ASCII other than the quote, the backslash
// and the three HTML characters. Everything else takes the slow path below.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

// The escape for a code point that needs one, or null; `buf` holds \u00XX forms.
const char* EscapeFor(char32_t cp, char (&buf)[7]) {
  switch (cp) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    case '<':
      return "\\u003c";
    case '>':
      return "\\u003e";
    case '&':
      return "\\u0026";
    case 0x2028:
      return "\\u2028";
    case 0x2029:
      return "\\u2029";
    case utf8::kInvalid:
      return "\\ufffd";
    default:
      if (cp >= 0x20) return nullptr;
      buf[0] = '\\', buf[1] = 'u', buf[2] = '0', buf[3] = '0';
      buf[4] = kHexLower[cp >> 4], buf[5] = kHexLower[cp & 0xF], buf[6] = '\0';
      return buf;
  }
}

// Whether none of the 8 bytes of `w` needs the slow path: each is a plain byte
// (kPlainByte) in the word-at-a-time tests of "some byte is below n" and "some
// byte is zero", which are exact once no byte has its top bit set.
bool AllPlain(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kTops = 0x8080808080808080;
  const auto has_below = [](std::uint64_t x, std::uint64_t n) {
    return (x - kOnes * n) & ~x & kTops;
  };
  const auto has_byte = [&](std::uint64_t x, unsigned char b) {
    return has_below(x ^ (kOnes * b), 1);
  };
  return (w & kTops) == 0 && !has_below(w, 0x20) && !has_byte(w, '"') && !has_byte(w, '\\') &&
         !has_byte(w, '<') && !has_byte(w, '>') && !has_byte(w, '&');
}

}  // namespace

void AppendString(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendEscaped(out, text);
  out.push_back('"');
}

void AppendEscaped(std::string& out, std::string_view text) {
  std::size_t copied = 0;  // start of the run not yet appended
  for (std::size_t i = 0; i < text.size();) {
    // Log lines are mostly plain ASCII: skip over it eight bytes at a time, then
    // byte by byte.
    std::uint64_t word;
    if (i + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + i, sizeof word);
      if (AllPlain(word)) {
        i += sizeof word;
        continue;
      }
    }
    if (kPlainByte[static_cast<unsigned char>(text[i])]) {
      ++i;
      continue;
    }
    std::size_t len;
    const char32_t cp = utf8::Decode(text, i, &len);
    char buf[7];
    if (const char* escape = EscapeFor(cp, buf)) {
      out.append(text, copied, i - copied);
      out += escape;
      copied = i + len;
    }
    i += len;
  }
  out.append(text, copied, text.size() - copied);
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (need_comma_) out_.push_back(',');
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndObject() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

Writer& Writer::EndArray() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (need_comma_) out_.push_back(',');
  AppendString(out_, key);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view value) {
  BeforeValue();
  AppendString(out_, value);
  need_comma_ = true;
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  need_comma_ = true;
  return *this;
}

Writer& Writer::StringMap(const std::map<std::string, std::string>& members) {
  // std::map<std::string, ...> orders keys by unsigned byte values, which is the
  // order the wire form asks for.
  BeginObject();
  for (const auto& [key, value] : members) Key(key).String(value);
  return EndObject();
}

std::string EncodeRunnerStatus(std::string_view runnerID) {
  Writer w;
  w.BeginObject().Key("id").String(runnerID).EndObject();
  return w.Take();
}

std::string EncodeRunnerIdentity(std::string_view hostname, std::string_view runnerID) {
  Writer w;
  w.StringMap({{"hostname", std::string(hostname)}, {"id", std::string(runnerID)}});
  return w.Take();
}

std::string EncodeBatch(std::string_view executionID, const std::vector<LogEntry>* logs) {
  // Written directly rather than through Writer: a batch can hold a million
  // entries, and this runs while every execution's logging waits.
  std::string out;
  std::size_t size = 64 + executionID.size();
  if (logs) {
    for (const LogEntry& e : *logs) size += 32 + e.ExecutionID.size() + e.Message.size();
  }
  out.reserve(size);
  out += "{\"executionID\":";
  AppendString(out, executionID);
  out += ",\"logs\":";
  if (!logs) {
    out += "null}";
    return out;
  }
  out.push_back('[');
  // Every entry normally carries the batch's execution ID, so the text up to
  // the message is encoded once and copied for each entry.
  std::string prefix;
  const std::string* prefixID = nullptr;
  for (const LogEntry& e : *logs) {
    if (prefixID == nullptr || *prefixID != e.ExecutionID) {
      prefix = "{\"executionID\":";
      AppendString(prefix, e.ExecutionID);
      prefix += ",\"message\":";
      prefixID = &e.ExecutionID;
    }
    if (&e != &logs->front()) out.push_back(',');
    out += prefix;
    AppendString(out, e.Message);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

BatchBuilder::BatchBuilder(std::string_view executionID) {
  head_ = "{\"executionID\":";
  AppendString(head_, executionID);
  head_ += ",\"logs\":[";
  entry_ = "{\"executionID\":";
  AppendString(entry_, executionID);
  entry_ += ",\"message\":\"";
}

void BatchBuilder::Add(std::string& body, bool first, std::string_view message,
                       std::string_view suffix) const {
  if (!first) body.push_back(',');
  body += entry_;
  // Escaped apart, as the suffix starts with an ASCII byte (the end marker
  // does): nothing of it can complete a UTF-8 sequence the message left open,
  // so the text is that of the two joined.
  AppendEscaped(body, message);
  AppendEscaped(body, suffix);
  body += "\"}";
}

}  // namespace brindle::json

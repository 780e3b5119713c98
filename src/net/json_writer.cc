// Hand-written on purpose: nlohmann's dump() neither escapes < > & U+2028 U+2029
// nor replaces invalid UTF-8 byte by byte, and the server receives these bodies
// byte for byte as fixed here.
#include "net/json_writer.h"

#include "util/utf8.h"

namespace brindle::json {

void AppendString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t copied = 0;  // start of the run not yet appended
  auto flush = [&](std::size_t upto) { out.append(text.substr(copied, upto - copied)); };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    const char32_t cp = utf8::Decode(text, i, &len);
    const char* escape = nullptr;
    char buf[7];
    switch (cp) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '<':
        escape = "\\u003c";
        break;
      case '>':
        escape = "\\u003e";
        break;
      case '&':
        escape = "\\u0026";
        break;
      case 0x2028:
        escape = "\\u2028";
        break;
      case 0x2029:
        escape = "\\u2029";
        break;
      case utf8::kInvalid:
        escape = "\\ufffd";
        break;
      default:
        if (cp < 0x20) {
          buf[0] = '\\', buf[1] = 'u', buf[2] = '0', buf[3] = '0';
          buf[4] = kHex[cp >> 4], buf[5] = kHex[cp & 0xF], buf[6] = '\0';
          escape = buf;
        }
    }
    if (escape != nullptr) {
      flush(i);
      out += escape;
      copied = i + len;
    }
    i += len;
  }
  flush(text.size());
  out.push_back('"');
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
  Writer w;
  w.BeginObject().Key("executionID").String(executionID).Key("logs");
  if (!logs) {
    w.Null();
  } else {
    w.BeginArray();
    for (const LogEntry& e : *logs) {
      w.BeginObject().Key("executionID").String(e.ExecutionID).Key("message").String(e.Message);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

}  // namespace brindle::json

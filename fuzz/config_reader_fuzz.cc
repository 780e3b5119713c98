// Feeds arbitrary bytes to every settings-file reader, writes whatever decodes
// back out in every format, and checks that the YAML writer's output reads back
// as the same settings. Only the pure format functions are called: no file, no
// home directory, no environment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/formats.h"
#include "util/utf8.h"

namespace {

using brindle::config::Map;
using brindle::config::Value;

// The YAML writer leaves null map entries out, and it cannot carry bytes that are
// not UTF-8; compare only what it can hold.
bool AllValidUtf8(const Value& v);
bool ValidText(std::string_view s) { return brindle::utf8::Sanitize(s) == s; }

bool AllValidUtf8(const Map& m) {
  for (const auto& [k, v] : m) {
    if (!ValidText(k) || !AllValidUtf8(v)) return false;
  }
  return true;
}

bool AllValidUtf8(const Value& v) {
  if (v.kind == Value::Kind::kText) return ValidText(v.text);
  if (v.is_map()) return AllValidUtf8(v.map);
  for (const Value& item : v.list) {
    if (!AllValidUtf8(item)) return false;
  }
  return true;
}

Value WithoutNulls(const Value& v);
Map WithoutNulls(const Map& m) {
  Map out;
  for (const auto& [k, v] : m) {
    if (!v.is_null()) out[k] = WithoutNulls(v);
  }
  return out;
}
Value WithoutNulls(const Value& v) {
  if (v.is_map()) return Value::OfMap(WithoutNulls(v.map));
  if (v.is_list()) {
    brindle::config::List out;
    for (const Value& item : v.list) out.push_back(WithoutNulls(item));
    return Value::OfList(std::move(out));
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const std::string& format : brindle::config::SupportedFormats()) {
    brindle::Result<Map> decoded = brindle::config::Decode(format, text);
    if (!decoded.ok()) continue;
    for (const std::string& out_format : brindle::config::SupportedFormats()) {
      brindle::Result<std::string> encoded = brindle::config::Encode(out_format, decoded.value());
      if (encoded.ok()) (void)brindle::config::Decode(out_format, encoded.value());
    }
    if (!AllValidUtf8(decoded.value())) continue;
    const Map want = WithoutNulls(decoded.value());
    const std::string yaml = brindle::config::EncodeYaml(decoded.value());
    brindle::Result<Map> back = brindle::config::DecodeYaml(yaml);
    if (!back.ok() || !(WithoutNulls(back.value()) == want)) std::abort();
  }
  return 0;
}

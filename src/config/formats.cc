/*
 * Maps a format name to its decoder or encoder, with several names sharing one pair, such as yaml
 * and yml. The name list, Decode and Encode each spell the names out, so a new format has to be
 * added to all three. Names match by exact case: "YAML" ends in the unsupported-type error.
 */
#include "config/formats.h"

#include <charconv>
#include <cmath>

#include "config/rules.h"
#include "util/quote.h"

namespace brindle::config {

const std::vector<std::string>& SupportedFormats() {
  static const std::vector<std::string> kFormats = {"json",       "toml",   "yaml", "yml",
                                                    "properties", "props",  "prop", "hcl",
                                                    "tfvars",     "dotenv", "env",  "ini"};
  return kFormats;
}

bool IsSupportedFormat(std::string_view format) {
  for (const std::string& f : SupportedFormats()) {
    if (f == format) return true;
  }
  return false;
}

Result<Map> Decode(std::string_view format, std::string_view text) {
  if (format == "yaml" || format == "yml") return DecodeYaml(text);
  if (format == "json") return DecodeJson(text);
  if (format == "toml") return DecodeToml(text);
  if (format == "properties" || format == "props" || format == "prop")
    return DecodeProperties(text);
  if (format == "hcl" || format == "tfvars") return DecodeHcl(text);
  if (format == "dotenv" || format == "env") return DecodeDotenv(text);
  if (format == "ini") return DecodeIni(text);
  return Error("Unsupported Config Type " + QuoteText(format));
}

// The JSON and TOML writers can fail and their error passes straight through; the others return
// plain text, which is wrapped as a success.
Result<std::string> Encode(std::string_view format, const Map& map) {
  if (format == "yaml" || format == "yml") return EncodeYaml(map);
  if (format == "json") return EncodeJson(map);
  if (format == "toml") return EncodeToml(map);
  if (format == "properties" || format == "props" || format == "prop") return EncodeProperties(map);
  if (format == "hcl" || format == "tfvars") return EncodeHcl(map);
  if (format == "dotenv" || format == "env") return EncodeDotenv(map);
  if (format == "ini") return EncodeIni(map);
  return Error("Unsupported Config Type " + QuoteText(format));
}

std::string PlainFloat(double d) {
  char buf[400];  // the longest fixed form of a double is about 330 characters
  // Without a precision, to_chars gives the shortest digits that read back as the same double, and
  // fixed rules out an exponent: 1e21 prints as 1 and 21 zeros. It writes no terminating zero, so
  // the string is built from the end pointer.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buf, p);
}

}  // namespace brindle::config

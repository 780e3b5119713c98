// Readers and writers of the settings file formats: yaml/yml, json, toml,
// properties/props/prop, hcl/tfvars, dotenv/env and ini.
//
// Readers turn a file's text into a Map with lower-cased keys (an empty text gives
// an empty map); their error messages are the decoder's own words. Writers turn a
// Map into the file's text. All functions are pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/value.h"
#include "util/error.h"

namespace brindle::config {

// The format names, in the order the settings search tries them as extensions.
const std::vector<std::string>& SupportedFormats();
// Exact-case membership in SupportedFormats().
bool IsSupportedFormat(std::string_view format);

// Dispatch by format name; the format must be supported.
Result<Map> Decode(std::string_view format, std::string_view text);
Result<std::string> Encode(std::string_view format, const Map& map);

Result<Map> DecodeYaml(std::string_view text);
std::string EncodeYaml(const Map& map);
Result<Map> DecodeJson(std::string_view text);
Result<std::string> EncodeJson(const Map& map);
Result<Map> DecodeToml(std::string_view text);
Result<std::string> EncodeToml(const Map& map);
Result<Map> DecodeProperties(std::string_view text);
std::string EncodeProperties(const Map& map);
Result<Map> DecodeHcl(std::string_view text);
std::string EncodeHcl(const Map& map);
Result<Map> DecodeDotenv(std::string_view text);
std::string EncodeDotenv(const Map& map);
Result<Map> DecodeIni(std::string_view text);
std::string EncodeIni(const Map& map);

// YAML pieces, exposed for tests.
// A text as a YAML scalar: plain when a reader takes it back as the same text,
// else double- or single-quoted.
std::string YamlQuote(std::string_view text);
// True when a YAML 1.2 core or YAML 1.1 reader would take the plain text as
// something other than a text (null, bool, number, date).
bool YamlLooksLikeNonText(std::string_view text);
// Key order of the YAML writer: runs of digits compare by numeric value.
bool NaturalLess(std::string_view a, std::string_view b);

// Shortest decimal text that reads back as the same double, never in exponent form.
std::string PlainFloat(double d);

}  // namespace brindle::config

/*
 * Each decoder ignores its input and returns an error naming the format. Each encoder ignores the
 * map and returns an empty string, since its plain string result cannot carry an error.
 */
#include "config/formats.h"

namespace brindle::config {
Result<Map> DecodeProperties(std::string_view) { return Error("properties: not supported yet"); }
std::string EncodeProperties(const Map&) { return ""; }
Result<Map> DecodeHcl(std::string_view) { return Error("hcl: not supported yet"); }
std::string EncodeHcl(const Map&) { return ""; }
Result<Map> DecodeDotenv(std::string_view) { return Error("dotenv: not supported yet"); }
std::string EncodeDotenv(const Map&) { return ""; }
Result<Map> DecodeIni(std::string_view) { return Error("ini: not supported yet"); }
std::string EncodeIni(const Map&) { return ""; }
}  // namespace brindle::config

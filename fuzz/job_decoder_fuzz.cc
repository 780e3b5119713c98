// Feeds arbitrary bytes to the job decoder. Besides not crashing, the decoder must
// agree with a strict JSON parser on what is valid JSON: text that parser accepts
// may fail here only for a kind mismatch or the nesting limit, and text that
// decodes (or fails only for a kind mismatch) must be accepted by it, as long as
// the text avoids what that parser rejects by design (invalid UTF-8, surrogate
// escapes) or misreads (a NUL byte ends its input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/job_decoder.h"
#include "util/utf8.h"

namespace {

bool Comparable(std::string_view body) {
  if (body.find('\0') != std::string_view::npos) return false;
  if (brindle::utf8::Sanitize(body) != body) return false;
  for (std::size_t i = body.find("\\u"); i != std::string_view::npos; i = body.find("\\u", i + 1)) {
    if (i + 3 < body.size() && (body[i + 2] == 'd' || body[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(body[i + 3]) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Accepts everything; only notes whether the text is valid and why not.
struct Checker {
  bool failed = false;
  int error_id = 0;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(nlohmann::json::number_integer_t) { return true; }
  bool number_unsigned(nlohmann::json::number_unsigned_t) { return true; }
  bool number_float(nlohmann::json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    failed = true;
    error_id = e.id;
    return false;
  }
};

constexpr int kNumberOverflow = 406;  // a syntactically fine number beyond double range

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  brindle::Result<brindle::Job> job = brindle::DecodeJob(body);
  if (!Comparable(body)) return 0;
  const std::string message = job.ok() ? "" : job.error().message();
  const bool syntax_ok = job.ok() || message.rfind("json: cannot decode", 0) == 0;
  if (message == "exceeded max depth") return 0;
  Checker checker;
  nlohmann::json::sax_parse(body, &checker);
  if (checker.failed && checker.error_id == kNumberOverflow) return 0;
  if (syntax_ok == checker.failed) std::abort();
  return 0;
}

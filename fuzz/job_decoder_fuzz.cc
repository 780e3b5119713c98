// Feeds arbitrary bytes to the job decoder. Besides not crashing, the decoder must
// agree with a strict JSON parser on what is valid JSON: text that parser accepts
// may fail here only for a kind mismatch or the nesting limit, never for syntax.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/job_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  brindle::Result<brindle::Job> job = brindle::DecodeJob(body);
  if (!job.ok() && nlohmann::json::accept(body)) {
    const std::string& message = job.error().message();
    if (message.rfind("json: cannot decode", 0) != 0 && message != "exceeded max depth") std::abort();
  }
  return 0;
}

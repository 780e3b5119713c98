/*
 * Turns the values of the settings store into checked, typed settings for the runner, and holds
 * the table that documents the keys. ReadRunnerSettings drives it: for a checked key, ReadKey
 * fetches the value, hands it to the parser of that key's form and puts the key and value before
 * the parser's short reason on failure. The parsers take a typed value from a file or a text from
 * the environment, and those for numbers build on WholeNumber and Digits. The first failing key
 * ends the reading, so a caller gets either complete settings or one error. No state is kept
 * between calls.
 */
#include "config/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "config/formats.h"
#include "util/quote.h"
#include "util/strings.h"

namespace brindle::settings {
namespace {

// Each row follows KeyDoc's order: key, form, default, when read, summary. The rows are text only
// and nothing is parsed from them, so a new default or form has to be changed here as well as in
// RunnerSettings or the parser.
constexpr KeyDoc kKeys[] = {
    {kServerUrl, "URL", "not set: start-runner asks to register first",
     "at start, and at every log post", "The job server, written by register."},
    {kToken, "text", "not set", "at every exchange with the job server",
     "The runner's token, written by register and reset-token."},
    {kRunnerId, "text", "not set", "at start", "The runner's ID, written by register."},
    {kFetchFrequency, "whole seconds", "5 (also for 0 and below)", "at start",
     "Seconds between two job fetches; set-fetch-frequency writes it."},
    {kJobHandler, "docker or python_venv", "not set: start-runner refuses to start", "at start",
     "How jobs run; set-jobhandler writes it."},
    {kPythonExecutable, "path", "found on PATH at start", "written at start, read for every job",
     "The interpreter the python_venv handler makes environments with."},
    {kShutdownTimeout, "whole seconds or a duration (1m30s)", "0: an interrupt ends the runner",
     "at start",
     "On SIGINT or SIGTERM, stop fetching and let running jobs finish for at most this long, "
     "then cancel them and exit 0. A second signal cancels at once."},
    {kMaxConcurrentJobs, "whole number", "0: no limit", "at start",
     "At most this many jobs run at once; no job is fetched while they do."},
    {kJobTimeout, "whole seconds or a duration (1m30s)", "0: none", "at start",
     "A job still running after this long is cancelled."},
    {kVenvTemplate, "true or false", "false", "at start",
     "python_venv jobs get a copy of a template environment instead of a new one."},
    {kVenvSandbox, "true or false", "false: a python_venv job has the runner's authority",
     "at start",
     "Every process of a python_venv job runs in a bubblewrap sandbox: the host read-only, its "
     "project directory writable, nothing of the runner's files, its own processes only. "
     "start-runner refuses to start where no sandbox can be made."},
    {kVenvNetwork, "none or host", "host", "at start",
     "none: a python_venv job's script runs without network (its dependencies are still "
     "installed with it). Needs venv_sandbox."},
    {kMetricsListen, "host:port, [v6]:port or :port", "not set: no endpoint", "at start",
     "Serve /metrics and /healthz on this address (no authentication)."},
    {kJobLogLimit, "bytes, or a number with k, m or g (binary)", "0: no limit", "at start",
     "A job's output beyond this is not sent while it runs; at its end the server gets the "
     "count of what was left out and the last 1 MiB."},
    {kMaskEnvVars, "name patterns with *, a list or comma-separated", "not set: no masking",
     "at start",
     "The values of the job's env_vars whose names match are sent as [MASKED] wherever they "
     "appear in its log (best effort, not a security boundary)."},
    {kMaxJobs, "whole number", "0: no limit", "at start",
     "Take at most this many jobs (a refused one counts), then exit 0 once they have ended "
     "and their logs are sent."},
    {kIdleTimeout, "whole seconds or a duration (1m30s)", "0: none", "at start",
     "Exit 0 once no job has run and none has come for this long."},
    {kConsoleFormat, "text or json", "text", "at start",
     "The form of the console records on standard error; json writes one object per line "
     "(time, level, msg and each attribute as a member)."},
    {kDockerMemory, "bytes with k, m or g (512m)", "0: no limit", "at start",
     "A docker job's container may use this much memory, swap included; a script killed for "
     "going past it ends with \"out of memory\". At least 6m."},
    {kDockerCpus, "a decimal number of CPUs (1.5)", "0: no limit", "at start",
     "A docker job's container gets at most this many CPUs' time. At least 0.01, at most the "
     "engine's CPUs."},
    {kDockerPidsLimit, "whole number", "0: no limit", "at start",
     "A docker job's container runs at most this many processes at once."},
    {kDockerNetwork, "none, or the name of a network of the engine", "not set: the engine's default",
     "at start",
     "The network of a docker job's container; none gives it no network. host is refused."},
    {kDockerLiveOutput, "true or false", "false", "at start",
     "A docker job's output lines are sent while its script runs, each once it is complete, "
     "instead of after the script has ended."},
};

// The smallest memory limit the engine accepts.
constexpr std::uint64_t kMinDockerMemory = std::uint64_t{6} << 20;
// The most CPUs a value may name: far beyond any host, and safe to count in billionths.
constexpr std::int64_t kMaxCpus = 1'000'000;
// Billionths in one CPU: 1.5 CPUs is 1,500,000,000. The largest value, kMaxCpus times kNanos, is
// 10^15, well inside a signed 64-bit integer.
constexpr std::int64_t kNanos = 1'000'000'000;

// The most seconds a signed 64-bit count of nanoseconds can hold.
constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;

// Carries only the reason; ReadKey puts the key and the quoted value before it.
Error Invalid(const char* why) { return Error(why); }

// Digits only, no sign, fitting 64 bits.
std::optional<std::uint64_t> Digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t out = 0;
  // from_chars stops at the first character that is no digit and still reports success, so the end
  // is compared too: "12x" parses as 12 but is refused.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return out;
}

// A whole number from a value of any kind: integers, whole floats, and texts of
// decimal digits (with a leading "+" or "-"). Negative numbers come back as
// such; the caller decides.
Result<std::int64_t> WholeNumber(const config::Value& value) {
  switch (value.kind) {
    case config::Value::Kind::kInt:
      return value.integer;
    case config::Value::Kind::kFloat:
      // The bound sits just below 2^63 (about 9.223e18), so the cast cannot leave the integer's
      // range. 90.0 gives 90, while 1.5, infinity and NaN are refused.
      if (std::isfinite(value.number) && value.number == std::floor(value.number) &&
          std::fabs(value.number) < 9.2e18)
        return static_cast<std::int64_t>(value.number);
      return Invalid("not a whole number");
    case config::Value::Kind::kText: {
      std::string_view text = value.text;
      bool negative = false;
      if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
      }
      const std::optional<std::uint64_t> digits = Digits(text);
      if (!digits) return Invalid("not a whole number");
      // Holding the magnitude to the signed maximum for both signs keeps the cast and the negation
      // below from overflowing.
      if (*digits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return Invalid("too large");
      const auto n = static_cast<std::int64_t>(*digits);
      return negative ? -n : n;
    }
    default:
      return Invalid("not a whole number");
  }
}

// "1h2m3s", "90s", "2m": each unit at most once, in the order h, m, s.
std::optional<std::uint64_t> DurationSeconds(std::string_view text) {
  static constexpr struct {
    char unit;
    std::uint64_t seconds;
  } kUnits[] = {{'h', 3600}, {'m', 60}, {'s', 1}};
  std::uint64_t total = 0;
  std::size_t next_unit = 0;
  bool any = false;
  while (!text.empty()) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // No digits means a unit without a number, as in "m"; digits up to the end mean a number
    // without a unit, as in "90", which ParseSeconds reads through WholeNumber instead.
    if (digits == 0 || digits == text.size()) return std::nullopt;
    const std::optional<std::uint64_t> n = Digits(text.substr(0, digits));
    const char unit = text[digits];
    // The search starts after the unit used last, so a repeated or misplaced unit is not found. In
    // "1m30s", m is found at index 1 and adds 60, the search then starts at 2 and s adds 30,
    // giving 90. In "30s1m" it starts at 3, past the table, and the text is refused.
    std::size_t u = next_unit;
    while (u < std::size(kUnits) && kUnits[u].unit != unit) ++u;
    if (!n || u == std::size(kUnits)) return std::nullopt;
    // Dividing the limit instead of multiplying n keeps the product below from overflowing: at
    // most 2562047 hours pass. Total and product are each at most kMaxSeconds, about 9.2 billion,
    // so their sum cannot overflow before it is checked.
    if (*n > kMaxSeconds / kUnits[u].seconds) return std::nullopt;
    total += *n * kUnits[u].seconds;
    if (total > kMaxSeconds) return std::nullopt;
    next_unit = u + 1;
    any = true;
    text.remove_prefix(digits + 1);
  }
  if (!any) return std::nullopt;
  return total;
}

}  // namespace

std::span<const KeyDoc> Keys() { return kKeys; }

// Changes only ASCII letters, whatever the locale, and keeps dashes: "server-url" becomes
// "SERVER-URL". The store looks variables up through EnvVariablesFor, which upper-cases in the
// same way, so the two must stay in step.
std::string EnvName(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Lists and maps are shown by a placeholder instead of their contents, and null as an empty text.
std::string ShowValue(const config::Value& value) {
  switch (value.kind) {
    case config::Value::Kind::kText:
      return value.text;
    case config::Value::Kind::kInt:
      return std::to_string(value.integer);
    case config::Value::Kind::kFloat:
      return config::PlainFloat(value.number);
    case config::Value::Kind::kBool:
      return value.boolean ? "true" : "false";
    case config::Value::Kind::kList:
      return "(a list)";
    case config::Value::Kind::kMap:
      return "(a map)";
    case config::Value::Kind::kNull:
      break;
  }
  return "";
}

// Tries the duration form first and a whole number second, so "1m30s", "90" and 90 all work. A
// duration that DurationSeconds refuses, for its form or its size, falls through to WholeNumber,
// which refuses it as well because of the letters.
Result<std::chrono::seconds> ParseSeconds(const config::Value& value) {
  if (value.kind == config::Value::Kind::kText) {
    if (value.text.empty()) return Invalid("empty");
    if (const std::optional<std::uint64_t> d = DurationSeconds(value.text))
      return std::chrono::seconds(static_cast<std::int64_t>(*d));
  }
  Result<std::int64_t> n = WholeNumber(value);
  if (!n.ok()) return Invalid("not whole seconds or a duration such as 1m30s");
  if (n.value() < 0) return Invalid("negative");
  if (static_cast<std::uint64_t>(n.value()) > kMaxSeconds) return Invalid("too large");
  return std::chrono::seconds(n.value());
}

Result<std::uint64_t> ParseCount(const config::Value& value) {
  if (value.kind == config::Value::Kind::kText && value.text.empty()) return Invalid("empty");
  Result<std::int64_t> n = WholeNumber(value);
  if (!n.ok()) return n.error();
  if (n.value() < 0) return Invalid("negative");
  return static_cast<std::uint64_t>(n.value());
}

Result<console::Format> ParseConsoleFormat(const config::Value& value) {
  if (value.kind == config::Value::Kind::kText) {
    if (value.text == "text") return console::Format::kText;
    if (value.text == "json") return console::Format::kJson;
  }
  return Invalid("not text or json");
}

// Each kind is bounded before it is scaled, so neither the multiplication nor the rounding can
// leave 64 bits. The smallest limit is checked once at the end, for all three kinds.
Result<std::int64_t> ParseNanoCpus(const config::Value& value) {
  std::int64_t nanos = 0;
  switch (value.kind) {
    case config::Value::Kind::kInt:
      if (value.integer < 0) return Invalid("negative");
      if (value.integer > kMaxCpus) return Invalid("too large");
      nanos = value.integer * kNanos;
      break;
    case config::Value::Kind::kFloat:
      // Has to come first: NaN would pass both comparisons below and reach llround, which has no
      // useful result for it.
      if (!std::isfinite(value.number)) return Invalid("not a number of CPUs such as 1.5");
      if (value.number < 0) return Invalid("negative");
      if (value.number > static_cast<double>(kMaxCpus)) return Invalid("too large");
      nanos = std::llround(value.number * static_cast<double>(kNanos));
      break;
    case config::Value::Kind::kText: {
      // Read as written, so "0.1" is exactly a tenth.
      std::string_view text = value.text;
      if (text.empty()) return Invalid("empty");
      if (text[0] == '-') return Invalid("negative");
      const std::size_t dot = text.find('.');
      const std::string_view whole = text.substr(0, dot);
      const std::string_view fraction =
          dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
      // An empty part counts as 0 so that ".5" works; the condition below then refuses a lone "."
      // and a text that ends in a dot, such as "1.".
      const std::optional<std::uint64_t> units = whole.empty() ? 0 : Digits(whole);
      const std::optional<std::uint64_t> parts = fraction.empty() ? 0 : Digits(fraction);
      if (!units || !parts || (whole.empty() && fraction.empty()) || fraction.size() > 9 ||
          (dot != std::string_view::npos && fraction.empty()))
        return Invalid("not a number of CPUs such as 1.5");
      if (*units > static_cast<std::uint64_t>(kMaxCpus)) return Invalid("too large");
      std::int64_t scaled = static_cast<std::int64_t>(*parts);
      // Pads the fraction to nine digits: for "1.5", parts is 5 and is multiplied by ten eight
      // times to 500,000,000, which with the one whole CPU makes 1,500,000,000.
      for (std::size_t i = fraction.size(); i < 9; ++i) scaled *= 10;
      nanos = static_cast<std::int64_t>(*units) * kNanos + scaled;
      if (nanos > kMaxCpus * kNanos) return Invalid("too large");
      break;
    }
    default:
      return Invalid("not a number of CPUs such as 1.5");
  }
  // 0 stays valid as no limit. Other values have to reach 10,000,000, which is 0.01 CPU; "0.005"
  // gives 5,000,000 and is refused.
  if (nanos != 0 && nanos < kNanos / 100) return Invalid("below 0.01");
  return nanos;
}

Result<std::string> ParseDockerNetwork(const config::Value& value) {
  if (value.kind != config::Value::Kind::kText) return Invalid("not a network name");
  const std::string& name = value.text;
  if (name.empty()) return Invalid("empty");
  if (name == "host") {
    return Invalid("the host's network is refused: a job would reach every service of the host");
  }
  // The engine's own rule for names; it also keeps the name safe in a request path.
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The first character may only be a letter or digit, which refuses ".", ".." and names that
  // start with a dash. name[0] exists because an empty name has returned above.
  bool ok = alnum(name[0]);
  for (char c : name) ok = ok && (alnum(c) || c == '_' || c == '.' || c == '-');
  if (!ok) return Invalid("not a network name");
  return name;
}

Result<bool> ParseBool(const config::Value& value) {
  if (value.kind == config::Value::Kind::kBool) return value.boolean;
  if (value.kind == config::Value::Kind::kInt && (value.integer == 0 || value.integer == 1))
    return value.integer == 1;
  if (value.kind == config::Value::Kind::kText) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
      if (value.text == t) return true;
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
      if (value.text == f) return false;
  }
  return Invalid("not true or false");
}

// True means the job keeps the host's network. Whether "none" can be honoured depends on
// venv_sandbox, which ReadRunnerSettings checks once both are read.
Result<bool> ParseVenvNetwork(const config::Value& value) {
  if (value.kind == config::Value::Kind::kText) {
    if (value.text == "host") return true;
    if (value.text == "none") return false;
  }
  return Invalid("not none or host");
}

Result<ByteSize> ParseBytes(const config::Value& value) {
  static constexpr struct {
    std::string_view suffix;
    int shift;
    std::string_view unit;
  } kUnits[] = {{"", 0, ""},        {"k", 10, "KiB"},   {"m", 20, "MiB"},  {"g", 30, "GiB"},
                {"kib", 10, "KiB"}, {"mib", 20, "MiB"}, {"gib", 30, "GiB"}};
  constexpr const char* kForm = "not a size such as 1048576, 512k, 16m or 1g";
  std::uint64_t count = 0;
  std::string_view unit;
  int shift = 0;
  if (value.kind == config::Value::Kind::kText) {
    const std::string_view text = value.text;
    if (text.empty()) return Invalid("empty");
    if (text[0] == '-') return Invalid("negative");
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    // Everything after the digits has to be one known suffix: "16M" gives "m", while "1.5g" gives
    // ".5g" and "16 m" gives " m", both refused.
    const std::string suffix = AsciiLower(text.substr(digits));
    const auto* u = std::find_if(std::begin(kUnits), std::end(kUnits),
                                 [&](const auto& k) { return k.suffix == suffix; });
    if (digits == 0 || u == std::end(kUnits)) return Invalid(kForm);
    const std::optional<std::uint64_t> n = Digits(text.substr(0, digits));
    if (!n) return Invalid("too large");
    count = *n;
    unit = u->unit;
    shift = u->shift;
  } else {
    Result<std::int64_t> n = WholeNumber(value);
    if (!n.ok()) return Invalid(kForm);
    if (n.value() < 0) return Invalid("negative");
    count = static_cast<std::uint64_t>(n.value());
  }
  // Checked before the shift, which would silently drop the high bits. For g the largest count is
  // 2^34 - 1.
  if (count > (std::numeric_limits<std::uint64_t>::max() >> shift)) return Invalid("too large");
  ByteSize out;
  out.bytes = count << shift;
  // The text keeps the count and unit that were given instead of the product: "16m" has 16777216
  // bytes and the text "16 MiB", and "1024k" stays "1024 KiB".
  out.text = std::to_string(count) + " " +
             std::string(!unit.empty() ? unit
                         : count == 1  ? "byte"
                                       : "bytes");
  return out;
}

// An empty text or list gives no names and no error, which for mask_env_vars means no masking.
// Order and duplicates are kept, and the patterns themselves are not checked here.
Result<std::vector<std::string>> ParseNameList(const config::Value& value) {
  std::vector<std::string> out;
  const auto add = [&](std::string_view name) {
    name = TrimBlanks(name);
    if (!name.empty()) out.emplace_back(name);
  };
  if (value.kind == config::Value::Kind::kText) {
    std::string_view rest = value.text;
    // Cuts off one name per comma; what follows the last comma is added after the loop. "A, B*,,C"
    // gives A, B* and C, with the blank trimmed and the empty piece dropped.
    for (std::size_t comma; (comma = rest.find(',')) != std::string_view::npos;) {
      add(rest.substr(0, comma));
      rest.remove_prefix(comma + 1);
    }
    add(rest);
    return out;
  }
  if (value.kind != config::Value::Kind::kList) return Invalid("not a list of names");
  for (const config::Value& item : value.list) {
    if (item.kind != config::Value::Kind::kText) return Invalid("not a list of names");
    add(item.text);
  }
  return out;
}

namespace {

// Reads `key` with `parse` into `out`; absent keeps `out` as it is.
template <typename T, typename Parse>
Error ReadKey(const ConfigStore& store, std::string_view key, Parse parse, T& out) {
  // Get, unlike getString and getInt, hands out a file's null. That lets a key written without a
  // value be an error while a missing key keeps the default.
  const std::optional<config::Value> value = store.Get(key);
  if (!value) return Error();
  if (value->is_null()) {
    return Error("invalid value for " + std::string(key) + ": empty");
  }
  auto parsed = parse(*value);
  if (!parsed.ok()) {
    return Error("invalid value for " + std::string(key) + ": " + QuoteText(ShowValue(*value)) +
                 ": " + parsed.error().message());
  }
  // Reached only on success, so a failed parse leaves out untouched.
  out = static_cast<T>(parsed.value());
  return Error();
}

}  // namespace

// Starts from RunnerSettings' defaults, which stay for absent keys. The order of the calls decides
// which key the error names when several values are wrong.
Result<RunnerSettings> ReadRunnerSettings(const ConfigStore& store) {
  RunnerSettings out;
  out.server_url = store.getString(kServerUrl);
  // getInt reports no error: a text that is no integer becomes 0, which the loop turns into its
  // default.
  out.fetch_frequency = store.getInt(kFetchFrequency);
  out.job_handler = store.getString(kJobHandler);
  out.metrics_listen = store.getString(kMetricsListen);
  if (Error err = ReadKey(store, kShutdownTimeout, ParseSeconds, out.shutdown_timeout)) return err;
  if (Error err = ReadKey(store, kJobTimeout, ParseSeconds, out.job_timeout)) return err;
  if (Error err = ReadKey(store, kMaxConcurrentJobs, ParseCount, out.max_concurrent_jobs))
    return err;
  if (Error err = ReadKey(store, kVenvTemplate, ParseBool, out.venv_template)) return err;
  if (Error err = ReadKey(store, kVenvSandbox, ParseBool, out.venv_sandbox)) return err;
  if (Error err = ReadKey(store, kVenvNetwork, ParseVenvNetwork, out.venv_network)) return err;
  // Has to follow both reads, since it joins the two keys. venv_network defaults to true, so it is
  // false here only when the setting was "none".
  if (!out.venv_network && !out.venv_sandbox) {
    // Only the sandbox can take a job's network away; never run it with one.
    return Error("invalid value for " + std::string(kVenvNetwork) +
                 ": \"none\": needs venv_sandbox set to true");
  }
  if (Error err = ReadKey(store, kJobLogLimit, ParseBytes, out.job_log_limit)) return err;
  if (Error err = ReadKey(store, kMaskEnvVars, ParseNameList, out.mask_env_vars)) return err;
  if (Error err = ReadKey(store, kMaxJobs, ParseCount, out.max_jobs)) return err;
  if (Error err = ReadKey(store, kIdleTimeout, ParseSeconds, out.idle_timeout)) return err;
  if (Error err = ReadKey(store, kConsoleFormat, ParseConsoleFormat, out.console_format))
    return err;
  // Adds the engine's floor to ParseBytes: "5m" is 5,242,880 bytes, under 6,291,456, and is
  // refused, while 0 passes as no limit. Being a parser for ReadKey, it gets the key and value
  // added to its error.
  auto containerMemory = [](const config::Value& value) -> Result<std::uint64_t> {
    Result<ByteSize> size = ParseBytes(value);
    if (!size.ok()) return size.error();
    if (size.value().bytes != 0 && size.value().bytes < kMinDockerMemory)
      return Invalid("below the engine's minimum of 6m");
    return size.value().bytes;
  };
  if (Error err = ReadKey(store, kDockerMemory, containerMemory, out.docker_memory)) return err;
  // A memory limit other than 0 can only come from a value ReadKey found, so Get has one to
  // dereference. The text is the raw setting, such as "512m".
  if (out.docker_memory != 0) out.docker_memory_text = ShowValue(*store.Get(kDockerMemory));
  if (Error err = ReadKey(store, kDockerCpus, ParseNanoCpus, out.docker_nano_cpus)) return err;
  if (Error err = ReadKey(store, kDockerPidsLimit, ParseCount, out.docker_pids_limit)) return err;
  if (Error err = ReadKey(store, kDockerNetwork, ParseDockerNetwork, out.docker_network)) return err;
  if (Error err = ReadKey(store, kDockerLiveOutput, ParseBool, out.docker_live_output))
    return err;
  return out;
}

}  // namespace brindle::settings

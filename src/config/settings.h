// The runner's settings keys in one place: each key's name, its form, its
// default, the moment it is read and what it does, and the one reader of what
// start-runner needs. Every value start-runner uses is checked there, once, at
// start: a value that does not fit its key's form is one error naming the key
// and the value, never a silent fallback.
//
// Keys live in the settings store (config/store.h): the file in use, overridden
// by the environment variable named after the key in upper case.
//
// Threads: pure functions over a store that is no longer written; safe from any
// thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/store.h"
#include "config/value.h"
#include "util/console.h"
#include "util/error.h"

namespace brindle::settings {

// Registration; the token is read again at every exchange with the job server,
// and the server URL at every log post.
inline constexpr std::string_view kServerUrl = "server-url";
inline constexpr std::string_view kToken = "token";
inline constexpr std::string_view kRunnerId = "runnerid";
// The runner.
inline constexpr std::string_view kFetchFrequency = "fetch_frequency";
inline constexpr std::string_view kJobHandler = "jobhandler";
// Set by start-runner (spelled "PythonExecutable"; keys are kept in lower case)
// and read by the venv handler for every job.
inline constexpr std::string_view kPythonExecutable = "PythonExecutable";
// Operating it as a service.
inline constexpr std::string_view kShutdownTimeout = "shutdown_timeout";
inline constexpr std::string_view kMaxConcurrentJobs = "max_concurrent_jobs";
inline constexpr std::string_view kJobTimeout = "job_timeout";
inline constexpr std::string_view kVenvTemplate = "venv_template";
inline constexpr std::string_view kVenvSandbox = "venv_sandbox";
inline constexpr std::string_view kVenvNetwork = "venv_network";
inline constexpr std::string_view kMetricsListen = "metrics_listen";
// What of a job's output reaches the server.
inline constexpr std::string_view kJobLogLimit = "job_log_limit";
inline constexpr std::string_view kMaskEnvVars = "mask_env_vars";
// Fleets: runners that end by themselves.
inline constexpr std::string_view kMaxJobs = "max_jobs";
inline constexpr std::string_view kIdleTimeout = "idle_timeout";
// The console records' form.
inline constexpr std::string_view kConsoleFormat = "console_format";
// The docker handler: its containers' limits and how their output is logged.
inline constexpr std::string_view kDockerMemory = "docker_memory";
inline constexpr std::string_view kDockerCpus = "docker_cpus";
inline constexpr std::string_view kDockerPidsLimit = "docker_pids_limit";
inline constexpr std::string_view kDockerNetwork = "docker_network";
inline constexpr std::string_view kDockerLiveOutput = "docker_live_output";

// One key as the documentation shows it.
struct KeyDoc {
  std::string_view key;
  std::string_view form;          // what a value looks like
  std::string_view default_text;  // what absence means
  std::string_view read;          // when the program reads it
  std::string_view summary;       // what it does
};
// Every key, in the order the documentation lists them.
std::span<const KeyDoc> Keys();

// The environment variable that overrides `key`: the key in upper case.
std::string EnvName(std::string_view key);

// A size in bytes, and its text for messages as the user wrote it: the number
// they gave with its unit spelled out ("16m" is "16 MiB", 1000 is "1000 bytes").
struct ByteSize {
  std::uint64_t bytes = 0;
  std::string text;
};

// What start-runner reads, each at start unless said otherwise.
struct RunnerSettings {
  std::string server_url;
  // As the store's integer reading gives it; the loop makes 0 and below its default.
  std::int64_t fetch_frequency = 0;
  std::string job_handler;
  std::chrono::seconds shutdown_timeout{0};  // 0: an interrupt ends the process at once
  std::size_t max_concurrent_jobs = 0;       // 0: no limit
  std::chrono::seconds job_timeout{0};       // 0: none
  bool venv_template = false;
  bool venv_sandbox = false;
  bool venv_network = true;    // false: the script of a venv job gets no network
  std::string metrics_listen;              // empty: no endpoint
  ByteSize job_log_limit;                  // 0 bytes: no limit
  std::vector<std::string> mask_env_vars;  // name patterns; none: no masking
  std::size_t max_jobs = 0;                // 0: no limit
  std::chrono::seconds idle_timeout{0};    // 0: none
  console::Format console_format = console::Format::kText;
  // Docker containers: 0 or empty is no limit, the engine's default.
  std::uint64_t docker_memory = 0;  // bytes, swap included
  std::string docker_memory_text;   // as the user wrote it, for the out-of-memory entry
  std::int64_t docker_nano_cpus = 0;
  std::uint64_t docker_pids_limit = 0;
  std::string docker_network;  // "none" or a network's name
  bool docker_live_output = false;
};

// Reads and checks every key above. The error names the first key whose value
// does not fit ("invalid value for job_timeout: \"5x\": ...").
Result<RunnerSettings> ReadRunnerSettings(const ConfigStore& store);

// The forms, each from a value as the store holds it (a file's typed value, or
// the text of an environment variable). Exposed for tests.

// Whole seconds (90, "90") or the duration form the runner prints ("1m30s",
// "2h", "1h0m0s"); at least 0, at most what a nanosecond count can hold.
Result<std::chrono::seconds> ParseSeconds(const config::Value& value);
// A whole number of at least 0.
Result<std::uint64_t> ParseCount(const config::Value& value);
// text or json, as written.
Result<console::Format> ParseConsoleFormat(const config::Value& value);
// A decimal number of CPUs ("1.5", 2) as billionths of a CPU; at least 0.01
// (the engine's step) unless 0.
Result<std::int64_t> ParseNanoCpus(const config::Value& value);
// "none" or the name of a network ("host" is refused: a job would reach the
// host's own services).
Result<std::string> ParseDockerNetwork(const config::Value& value);
// true/false in the spellings a flag takes: 1, t, T, TRUE, true, True and
// their false counterparts.
Result<bool> ParseBool(const config::Value& value);

// A venv job's network: "host" (true) or "none" (false).
Result<bool> ParseVenvNetwork(const config::Value& value);

// A whole number of bytes (1048576, "1048576"), or digits followed by k, m or g
// for KiB, MiB or GiB (binary multiples; any case; "kib", "mib" and "gib" too).
// At least 0; no sign, no blanks, no fractions.
Result<ByteSize> ParseBytes(const config::Value& value);

// Names, each perhaps with * wildcards: a list of texts, or one text of names
// separated by commas (the form an environment variable gives). Blanks around a
// name are dropped, and so are empty names.
Result<std::vector<std::string>> ParseNameList(const config::Value& value);

// The value's text for an error message: as written, for a text or a number.
std::string ShowValue(const config::Value& value);

}  // namespace brindle::settings

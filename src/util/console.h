// The program's three kinds of console output, behind one writer.
//
// 1. Plain lines and prompts on standard output (`Println`, `Print`).
// 2. Levelled records on standard error: "2025/01/31 14:05:09 INFO message key=value".
// 3. Plain timestamped lines on standard error (`LogLine`), with a fatal form.
//
// `SetFormat(Format::kJson)` turns the records and the timestamped lines (2 and 3)
// into one JSON object per line for log collectors:
//   {"time":"2025-01-31T13:05:09.250Z","level":"INFO","msg":"message","key":"value"}
// with the time in UTC, integer attributes as numbers and durations as their text.
// A timestamped line is level INFO, its fatal form ERROR. Standard output and
// `PrintErr` are not records and keep their form.
//
// Text from outside (a job, a server, the engine) cannot forge a line: the one-line
// forms (`Println`, record messages, `LogLine`) escape control characters, and
// record values are quoted; in JSON every such character is a \u escape. Only
// `Print` and `PrintErr`, for the program's own texts of several lines, write
// their text as it is.
//
// Every call writes its text with one write to the stream under one mutex, so lines
// written by concurrent threads never mix. Tests can capture both streams and pin
// the clock through the hooks at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.h"

namespace brindle::console {

// A duration attribute in whole seconds, printed as 5s, 1m30s, 1h0m0s.
struct Duration {
  std::chrono::seconds value;
};

// One key=value attribute of a levelled record. Texts and errors follow the
// quoting rule; integers print in decimal.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const char* v) : key(k), value(std::string(v)) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, std::int64_t v) : key(k), value(v) {}
  Attr(std::string_view k, int v) : key(k), value(static_cast<std::int64_t>(v)) {}
  Attr(std::string_view k, Duration v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.message()) {}

  std::string key;
  std::variant<std::string, std::int64_t, Duration> value;
};

enum class Level { kInfo, kWarn, kError };

enum class Format { kText, kJson };
// The form of every record and timestamped line written after the call; text
// until the first call. Safe from any thread.
void SetFormat(Format format);

// Standard output: the text unchanged (prompts, printf-style texts with their own "\n").
void Print(std::string_view text);
// Standard output: the text, control characters escaped, and a newline.
void Println(std::string_view text);

// Levelled records on standard error.
void Record(Level level, std::string_view message, std::initializer_list<Attr> attrs = {});
inline void Info(std::string_view m, std::initializer_list<Attr> a = {}) {
  Record(Level::kInfo, m, a);
}
inline void Warn(std::string_view m, std::initializer_list<Attr> a = {}) {
  Record(Level::kWarn, m, a);
}
inline void Err(std::string_view m, std::initializer_list<Attr> a = {}) {
  Record(Level::kError, m, a);
}

// Plain timestamped line on standard error; a newline is added unless present.
// Control characters before it are escaped.
void LogLine(std::string_view text);
// The fatal form: writes the line, then ends the process with exit status 1.
[[noreturn]] void Fatal(std::string_view text);

// Raw standard error text without timestamp (parser errors, usage).
void PrintErr(std::string_view text);

// Formatting pieces, exposed for tests and other writers.
std::string FormatDuration(std::chrono::seconds d);
// The attribute quoting rule: bare when safe, else double-quoted with escapes.
std::string QuoteIfNeeded(std::string_view text);
std::string FormatRecord(Format format, Level level, std::string_view message,
                         std::initializer_list<Attr> attrs,
                         std::chrono::system_clock::time_point when);
// A timestamped line as `LogLine` (kInfo) and `Fatal` (kError) write it.
std::string FormatLine(Format format, Level level, std::string_view text,
                       std::chrono::system_clock::time_point when);

// Test hooks. A sink receives (stream 1 or 2, text). Passing nullptr restores the real streams.
using Sink = std::function<void(int stream, std::string_view text)>;
void SetSinkForTesting(Sink sink);
void SetClockForTesting(std::function<std::chrono::system_clock::time_point()> clock);

}  // namespace brindle::console

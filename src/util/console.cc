#include "util/console.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "util/quote.h"
#include "util/utf8.h"

namespace brindle::console {
namespace {

std::mutex& WriterMutex() {
  static std::mutex mu;
  return mu;
}
Sink& TestSink() {
  static Sink sink;
  return sink;
}
std::function<std::chrono::system_clock::time_point()>& TestClock() {
  static std::function<std::chrono::system_clock::time_point()> clock;
  return clock;
}

#ifdef _WIN32
// Straight to the stream's handle: the C runtime's text mode would turn each
// "\n" into "\r\n", and the console texts are the same bytes on every host.
void WriteAll(int fd, std::string_view text) {
  const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  if (handle == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    constexpr std::size_t kMaxChunk = 1 << 30;  // one call's size is a DWORD
    const auto chunk = static_cast<DWORD>(text.size() < kMaxChunk ? text.size() : kMaxChunk);
    if (!WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}
#else
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed console is not worth dying for
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}
#endif

// All output funnels through here: one locked write per call keeps lines whole.
void Emit(int stream, std::string_view text) {
  std::lock_guard<std::mutex> lock(WriterMutex());
  if (TestSink()) {
    TestSink()(stream, text);
    return;
  }
  WriteAll(stream, text);
}

std::atomic<Format>& CurrentFormat() {
  static std::atomic<Format> format{Format::kText};
  return format;
}

std::chrono::system_clock::time_point Now() {
  return TestClock() ? TestClock()() : std::chrono::system_clock::now();
}

std::string Timestamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// RFC 3339 in UTC with milliseconds: collectors order and merge records from
// several hosts by it, whatever each host's time zone.
std::string UtcTimestamp(std::chrono::system_clock::time_point when) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(when.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &t);
#else
  gmtime_r(&t, &tm);
#endif
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>((ms - secs).count()));
  return buf;
}

// A JSON string literal, written here rather than by the JSON library because
// it must keep the console's rule that outside text cannot end a line or drive
// the terminal: every C0 and C1 control, DEL, U+2028 and U+2029 becomes a \u
// escape (the library copies DEL, C1 and the separators as they are), and each
// byte that is not valid UTF-8 becomes U+FFFD. Everything else is copied.
void AppendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len;
    const char32_t cp = utf8::Decode(text, i, &len);
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == utf8::kInvalid) {
      out += "\\ufffd";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  out += '"';
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len;
    const char32_t cp = utf8::Decode(s, i, &len);
    i += len;
    if (cp == '\\') continue;
    if (cp == ' ' || cp == '=' || cp == '"' || cp == utf8::kInvalid) return true;
    if (!utf8::IsPrint(cp)) return true;
  }
  return false;
}

const char* LevelWord(Level level) {
  switch (level) {
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::string FormatDuration(std::chrono::seconds d) {
  long long total = d.count();
  std::string sign;
  if (total < 0) {
    sign = "-";
    total = -total;
  }
  const long long h = total / 3600, m = (total % 3600) / 60, s = total % 60;
  if (h > 0)
    return sign + std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s";
  if (m > 0) return sign + std::to_string(m) + "m" + std::to_string(s) + "s";
  return sign + std::to_string(s) + "s";
}

std::string QuoteIfNeeded(std::string_view text) {
  return NeedsQuoting(text) ? QuoteText(text) : std::string(text);
}

namespace {

// {"time":...,"level":...,"msg":... without the closing brace.
std::string JsonHead(Level level, std::string_view message,
                     std::chrono::system_clock::time_point when) {
  std::string line =
      "{\"time\":\"" + UtcTimestamp(when) + "\",\"level\":\"" + LevelWord(level) + "\",\"msg\":";
  AppendJsonString(line, message);
  return line;
}

std::string JsonRecord(Level level, std::string_view message, std::initializer_list<Attr> attrs,
                       std::chrono::system_clock::time_point when) {
  std::string line = JsonHead(level, message, when);
  for (const Attr& a : attrs) {
    line += ',';
    // The record's own members keep their meaning: an attribute of the same
    // name is written beside them, marked.
    const bool taken = a.key == "time" || a.key == "level" || a.key == "msg";
    AppendJsonString(line, taken ? "_" + a.key : a.key);
    line += ':';
    if (const auto* text = std::get_if<std::string>(&a.value)) {
      AppendJsonString(line, *text);
    } else if (const auto* number = std::get_if<std::int64_t>(&a.value)) {
      line += std::to_string(*number);
    } else {
      AppendJsonString(line, FormatDuration(std::get<Duration>(a.value).value));
    }
  }
  line += "}\n";
  return line;
}

}  // namespace

std::string FormatRecord(Format format, Level level, std::string_view message,
                         std::initializer_list<Attr> attrs,
                         std::chrono::system_clock::time_point when) {
  if (format == Format::kJson) return JsonRecord(level, message, attrs, when);
  std::string line = Timestamp(when);
  line += ' ';
  line += LevelWord(level);
  line += ' ';
  // Messages may carry text from a job or a server (status entries, error
  // texts); escaped, it can never start a line of its own. The program's own
  // messages hold no control characters and come out unchanged.
  line += EscapeControls(message);
  for (const Attr& a : attrs) {
    line += ' ';
    line += QuoteIfNeeded(a.key);
    line += '=';
    if (const auto* text = std::get_if<std::string>(&a.value)) {
      line += QuoteIfNeeded(*text);
    } else if (const auto* number = std::get_if<std::int64_t>(&a.value)) {
      line += std::to_string(*number);
    } else {
      line += FormatDuration(std::get<Duration>(a.value).value);
    }
  }
  line += '\n';
  return line;
}

void Print(std::string_view text) { Emit(1, text); }

// The println form carries error texts with outside text in them, so it keeps
// to one line; texts of several lines go through Print.
void Println(std::string_view text) {
  std::string line = EscapeControls(text);
  line += '\n';
  Emit(1, line);
}

void PrintErr(std::string_view text) { Emit(2, text); }

void Record(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  Emit(2, FormatRecord(CurrentFormat().load(), level, message, attrs, Now()));
}

std::string FormatLine(Format format, Level level, std::string_view text,
                       std::chrono::system_clock::time_point when) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (format == Format::kJson) return JsonHead(level, text, when) + "}\n";
  std::string line = Timestamp(when);
  line += ' ';
  line += EscapeControls(text);  // one line, whatever an error text holds
  line += '\n';
  return line;
}

void LogLine(std::string_view text) {
  Emit(2, FormatLine(CurrentFormat().load(), Level::kInfo, text, Now()));
}

void Fatal(std::string_view text) {
  Emit(2, FormatLine(CurrentFormat().load(), Level::kError, text, Now()));
  std::exit(1);
}

void SetFormat(Format format) { CurrentFormat().store(format); }

void SetSinkForTesting(Sink sink) {
  std::lock_guard<std::mutex> lock(WriterMutex());
  TestSink() = std::move(sink);
}

void SetClockForTesting(std::function<std::chrono::system_clock::time_point()> clock) {
  TestClock() = std::move(clock);
}

}  // namespace brindle::console

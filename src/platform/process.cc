#include "platform/process.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace brindle::platform {

std::string ExitStatusText(const ExitStatus& status) {
  if (status.ok()) return "";
  if (status.signaled) {
#ifndef _WIN32
    std::string name = ::strsignal(static_cast<int>(status.code));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
#else
    return "signal: " + std::to_string(status.code);
#endif
  }
  // Windows reports NTSTATUS values like 0xC0000005 as exit codes; hex reads better.
  if (status.code >= 65536) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(status.code));
    return std::string("exit status ") + buf;
  }
  return "exit status " + std::to_string(status.code);
}

std::string QuoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are escapes: double them, then escape the quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Trailing backslashes sit before the closing quote, so they are doubled too.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string BuildWindowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) line.push_back(' ');
    line += QuoteWindowsArg(argv[i]);
  }
  return line;
}

CapturedRun RunCombined(ProcessOptions options) {
  options.output = OutputMode::kCombined;
  CapturedRun run;
  auto child = StartProcess(options);
  if (!child.ok()) {
    run.error = child.error();
    return run;
  }
  child.value().PumpOutput([&](Stream, std::string_view data) { run.output.append(data); },
                           nullptr);
  auto status = child.value().Wait();
  if (!status.ok()) {
    run.error = status.error();
  } else if (!status.value().ok()) {
    run.error = Error(ExitStatusText(status.value()));
  }
  return run;
}

Error RunDiscarded(ProcessOptions options) {
  options.output = OutputMode::kDiscard;
  auto child = StartProcess(options);
  if (!child.ok()) return child.error();
  auto status = child.value().Wait();
  if (!status.ok()) return status.error();
  if (!status.value().ok()) return Error(ExitStatusText(status.value()));
  return Error();
}

}  // namespace brindle::platform

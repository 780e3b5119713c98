/*
 * Holds the host-independent side of starting processes: wording exit results, quoting Windows
 * command lines, building a child's environment, and running a child to its end. The text and
 * environment helpers work on their arguments alone. The two run functions start a child through
 * the given starter, wait for it, and fold start, wait and exit failures into one Error.
 */
#include "platform/process.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "util/strings.h"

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
    // 3221225477 becomes "exit status 0xc0000005".
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(status.code));
    return std::string("exit status ") + buf;
  }
  return "exit status " + std::to_string(status.code);
}

std::string QuoteWindowsArg(std::string_view arg) {
  // An empty argument still needs its quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  // Backslashes are counted and held back until the next character shows whether they need
  // doubling: a\"b becomes "a\\\"b", while those in C:\my dir stay single.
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

bool IsSettableEnvVar(std::string_view name, std::string_view value) {
  // The explicit length 2 keeps the NUL in the search set; built from the literal alone, the view
  // would end at "=".
  return !name.empty() &&
         name.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos &&
         value.find('\0') == std::string_view::npos;
}

std::map<std::string, std::string> SettableEnvVars(
    const std::optional<std::map<std::string, std::string>>& env_vars) {
  std::map<std::string, std::string> out;
  if (!env_vars) return out;
  for (const auto& [name, value] : *env_vars) {
    if (IsSettableEnvVar(name, value)) out.emplace(name, value);
  }
  return out;
}

namespace {

bool SameEnvName(std::string_view a, std::string_view b, bool windows) {
  return windows ? EqualsIgnoreCase(a, b) : a == b;
}

}  // namespace

std::vector<std::string> BuildChildEnvironment(const std::vector<std::string>& inherited,
                                               const std::vector<std::string>& drop,
                                               const std::map<std::string, std::string>& extra,
                                               bool windows) {
  auto listed = [&](std::string_view name) {
    for (std::string_view d : kServiceManagerVariables) {
      if (SameEnvName(name, d, windows)) return true;
    }
    for (const std::string& d : drop) {
      if (SameEnvName(name, d, windows)) return true;
    }
    // Inherited entries that `extra` replaces go too, so the child doesn't see the same name
    // twice.
    for (const auto& [e, value] : extra) {
      if (SameEnvName(name, e, windows)) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  env.reserve(inherited.size() + extra.size());
  for (const std::string& entry : inherited) {
    // Windows keeps entries such as "=C:=C:\dir": a leading "=" belongs to the name.
    const std::size_t eq = entry.find('=', 1);
    // Without a "=", eq is npos and the whole entry counts as the name.
    if (listed(std::string_view(entry).substr(0, eq))) continue;
    env.push_back(entry);
  }
  for (const auto& [name, value] : extra)
    env.push_back(std::string(name).append("=").append(value));
  return env;
}

namespace {

Result<ChildProcess> Start(const ProcessOptions& options, const ProcessStarter& start) {
  return start ? start(options) : StartProcess(options);
}

}  // namespace

CapturedRun RunCombined(ProcessOptions options, const ProcessStarter& start) {
  options.output = OutputMode::kCombined;
  CapturedRun run;
  auto child = Start(options, start);
  if (!child.ok()) {
    run.error = child.error();
    return run;
  }
  // Pumping comes before Wait: a child blocked on a full pipe would never exit. With no waker,
  // this lasts until every holder of the write end closes it, including processes the child
  // started.
  child.value().PumpOutput([&](Stream, std::string_view data) { run.output.append(data); },
                           nullptr);
  auto status = child.value().Wait();
  if (!status.ok()) {
    run.error = status.error();
  } else if (!status.value().ok()) {
    // Output gathered so far stays in `run` beside the error.
    run.error = Error(ExitStatusText(status.value()));
  }
  return run;
}

Error RunDiscarded(ProcessOptions options, const ProcessStarter& start) {
  // Discarded output has no pipe to fill, so Wait can follow at once without pumping.
  options.output = OutputMode::kDiscard;
  auto child = Start(options, start);
  if (!child.ok()) return child.error();
  auto status = child.value().Wait();
  if (!status.ok()) return status.error();
  if (!status.value().ok()) return Error(ExitStatusText(status.value()));
  return Error();
}

}  // namespace brindle::platform

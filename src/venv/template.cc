#include "venv/template.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <system_error>

#include "platform/file_clone.h"
#include "platform/process.h"
#include "util/console.h"
#include "util/files.h"
#include "util/strings.h"
#include "venv/layout.h"

namespace brindle {
namespace fs = std::filesystem;

namespace {

constexpr const char* kMarker = "complete";
constexpr const char* kManifest = "manifest";
constexpr const char* kVenvName = ".venv";

Error FsError(const char* op, const fs::path& path, const std::error_code& ec) {
  return Error(std::string(op) + " " + path.string() + ": " + ec.message());
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

Error WriteWholeFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) return Error("write " + path.string() + ": cannot write the file");
  return Error();
}

// A name no other caller, thread or process, picks at the same time.
std::string UniqueSuffix() {
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx-%llu", static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(counter.fetch_add(1)));
  return buf;
}

// What tells one interpreter file from another without running it.
std::string FileIdentity(const fs::path& path, std::error_code& ec) {
  const fs::path real = fs::canonical(path, ec);
  if (ec) return "";
  const auto size = fs::file_size(real, ec);
  if (ec) return "";
  const auto time = fs::last_write_time(real, ec);
  if (ec) return "";
  return real.string() + " " + std::to_string(size) + " " +
         std::to_string(time.time_since_epoch().count());
}

// The interpreter behind the configured executable, which may be a wrapper (a
// version manager's shim) that only running it can see through.
struct Probe {
  std::string configured;  // identity of the configured file
  std::string real;        // its interpreter's real path
  std::string realIdentity;
  std::string version;  // "3.11.7"
  std::string build;    // the first line of sys.version
};

constexpr const char* kProbeCode =
    "import os, sys\n"
    "print('exe=' + os.path.realpath(sys.executable))\n"
    "print('ver=%d.%d.%d' % sys.version_info[:3])\n"
    "print('sys=' + sys.version.splitlines()[0])\n";

Result<Probe> RunProbe(const std::string& python, const std::string& configuredIdentity,
                       const std::vector<std::string>& dropEnv) {
  platform::CapturedRun run =
      platform::RunCombined({.argv = {python, "-c", kProbeCode}, .drop_env = dropEnv});
  if (run.error) return Error("probe " + python + ": " + run.error.message());
  Probe probe;
  probe.configured = configuredIdentity;
  std::istringstream lines(run.output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("exe=", 0) == 0) probe.real = line.substr(4);
    if (line.rfind("ver=", 0) == 0) probe.version = line.substr(4);
    if (line.rfind("sys=", 0) == 0) probe.build = line.substr(4);
  }
  if (probe.real.empty() || probe.version.empty())
    return Error("probe " + python + ": unexpected answer " + run.output);
  std::error_code ec;
  probe.realIdentity = FileIdentity(probe.real, ec);
  if (ec) return FsError("stat", probe.real, ec);
  return probe;
}

// Starting an interpreter through a shim costs far more than the clone, so a
// probe is kept until the configured file or the interpreter behind it changes.
// A wrapper that switches interpreters without changing itself is seen when the
// runner starts again.
Result<Probe> Identify(const std::string& python, const std::vector<std::string>& dropEnv) {
  static std::mutex mu;
  static std::map<std::string, Probe> cache;
  std::error_code ec;
  const std::string configured = FileIdentity(python, ec);
  if (ec) return FsError("stat", python, ec);
  {
    std::lock_guard lock(mu);
    auto it = cache.find(python);
    if (it != cache.end() && it->second.configured == configured) {
      const std::string real = FileIdentity(it->second.real, ec);
      if (!ec && real == it->second.realIdentity) return it->second;
    }
  }
  Result<Probe> probe = RunProbe(python, configured, dropEnv);
  if (!probe.ok()) return probe;
  std::lock_guard lock(mu);
  cache[python] = probe.value();
  return probe;
}

std::string IdentityText(const Probe& probe) {
  return "python " + probe.configured + "\ninterpreter " + probe.realIdentity + "\nversion " +
         probe.build + "\n";
}

// "3.11.7-" and 16 hex digits of a hash of the identity (FNV-1a; a name, not a secret).
std::string TemplateName(const Probe& probe) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : IdentityText(probe)) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  std::string version;
  for (char c : probe.version) {
    if ((c >= '0' && c <= '9') || c == '.') version.push_back(c);
  }
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash));
  return (version.empty() ? "python" : version) + "-" + buf;
}

// Every entry of the template as the runner left it: "STAMP\tPATH" per line
// (platform::FileStamp, the path relative to the environment, "." itself). A copy
// that meets an entry with another stamp, one that is not listed, or misses one,
// is of a template someone changed since it was built.
using Manifest = std::map<std::string, std::string>;

Result<std::string> ManifestText(const fs::path& venv) {
  std::string text;
  std::error_code ec;
  Result<std::string> root = platform::FileStamp(venv.string());
  if (!root.ok()) return root.error();
  text += root.value() + "\t.\n";
  for (fs::recursive_directory_iterator it(venv, ec), end; it != end; it.increment(ec)) {
    if (ec) return FsError("read", it->path(), ec);
    const std::string relative = it->path().lexically_relative(venv).generic_string();
    if (relative.find('\n') != std::string::npos)
      return Error("manifest " + it->path().string() + ": a name with a line break");
    Result<std::string> stamp = platform::FileStamp(it->path().string());
    if (!stamp.ok()) return stamp.error();
    text += stamp.value() + "\t" + relative + "\n";
  }
  if (ec) return FsError("read", venv, ec);
  return text;
}

Manifest ParseManifest(const std::string& text) {
  Manifest manifest;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) manifest[line.substr(tab + 1)] = line.substr(0, tab);
  }
  return manifest;
}

struct Template {
  fs::path venv;       // the template environment
  std::string built;   // the path it names inside
  std::string marker;  // its marker's text: tells one build from the next
  Manifest manifest;
};

// A completed template: its marker (the path it was built at first), its
// manifest and its environment; nothing for a folder that was never completed.
std::optional<Template> ReadTemplate(const fs::path& dir) {
  Result<std::string> marker = ReadWholeFile(dir / kMarker);
  if (!marker.ok()) return std::nullopt;
  const std::string built = marker.value().substr(0, marker.value().find('\n'));
  std::error_code ec;
  if (built.empty() || !fs::is_directory(dir / kVenvName, ec)) return std::nullopt;
  Result<std::string> manifest = ReadWholeFile(dir / kManifest);
  if (!manifest.ok()) return std::nullopt;
  return Template{dir / kVenvName, built, marker.value(), ParseManifest(manifest.value())};
}

// Removes what builders that died left of template `name`; only safe while
// holding its lock.
void RemoveLeftovers(const fs::path& root, const std::string& name) {
  std::error_code ec;
  const fs::path final = root / name;
  if (fs::exists(fs::symlink_status(final, ec))) {
    // Renamed aside first, so nobody finds half a removal under the real name.
    const fs::path aside = root / (name + ".trash-" + UniqueSuffix());
    if (fs::rename(final, aside, ec); !ec) fs::remove_all(aside, ec);
  }
  const std::string prefix = name + ".";
  const std::string lock = name + ".lock";
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.rfind(prefix, 0) == 0 && entry != lock) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
}

// The template for `python`, built when there is none. `stale`: the marker of a
// template found changed, which is removed and built again unless another
// builder has done so meanwhile.
Result<Template> EnsureTemplate(const std::string& python, const VenvTemplateOptions& options,
                                const std::string* stale = nullptr) {
  Result<Probe> probe = Identify(python, options.drop_env);
  if (!probe.ok()) return probe.error();
  const fs::path root(options.root);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return FsError("mkdir", root, ec);

  const std::string name = TemplateName(probe.value());
  const fs::path dir = root / name;
  if (stale == nullptr) {
    if (auto found = ReadTemplate(dir)) return std::move(*found);
  }

  Result<platform::FileLock> lock =
      platform::FileLock::Acquire((root / (name + ".lock")).string(), options.lockWait);
  if (!lock.ok()) return lock.error();
  // Another builder may have finished while we waited.
  if (auto found = ReadTemplate(dir); found && (stale == nullptr || found->marker != *stale))
    return std::move(*found);
  RemoveLeftovers(root, name);

  const fs::path work = root / (name + ".tmp-" + UniqueSuffix());
  fs::create_directory(work, ec);
  if (ec) return FsError("mkdir", work, ec);
  const fs::path venv = work / kVenvName;
  const platform::CapturedRun made = platform::RunCombined(
      {.argv = {python, "-m", "venv", venv.string()}, .drop_env = options.drop_env});
  Error err = made.error;
  // The interpreter says why (a missing python3-venv names the package).
  if (const std::string_view said = TrimSpace(made.output); err && !said.empty())
    err = Error(err.message() + ": " + std::string(said));
  std::string manifest;
  if (!err) {
    Result<std::string> text = ManifestText(venv);
    if (text.ok()) {
      manifest = std::move(text).value();
      err = WriteWholeFile(work / kManifest, manifest);
    } else {
      err = text.error();
    }
  }
  // Unique to this build, so a rebuild is told from the template it replaced.
  const std::string marker =
      venv.string() + "\n" + IdentityText(probe.value()) + "build " + UniqueSuffix() + "\n";
  if (!err) err = WriteWholeFile(work / kMarker, marker);
  if (!err) {
    fs::rename(work, dir, ec);
    if (ec) err = FsError("rename", work, ec);
  }
  if (err) {
    fs::remove_all(work, ec);
    return Error("build template " + dir.string() + ": " + err.message());
  }
  return Template{dir / kVenvName, venv.string(), marker, ParseManifest(manifest)};
}

// The interpreter's path inside an environment, as the executor's layout has it:
// "bin/python" or "Scripts\python.exe".
std::string InterpreterInVenv(bool windows) {
  const VenvLayout layout = MakeVenvLayout("", windows);
  return layout.pythonPath.substr(layout.venvPath.size() + 1);
}

// The files that name the environment's own path: pyvenv.cfg and those of the
// scripts folder (activation scripts, and scripts or launchers with a `#!` line).
bool NamesTheVenv(const fs::path& relative, bool windows) {
  auto it = relative.begin();
  if (it == relative.end()) return false;
  if (*it == "pyvenv.cfg") return std::next(it) == relative.end();
  const std::string interpreter = InterpreterInVenv(windows);
  if (*it != interpreter.substr(0, interpreter.find(windows ? '\\' : '/'))) return false;
  return ++it != relative.end() && std::next(it) == relative.end();
}

// Set by CopyTree when the template is not as its manifest says.
struct Changed {
  bool changed = false;
};

// Copies the template `from` to `to`, rewriting its path, and checks every entry
// against the manifest on the way: a regular file once it is copied (a write
// during the copy shows), the others as they are met.
Error CopyTree(const fs::path& from, const fs::path& to, const std::string& oldPath,
               const std::string& newPath, bool windows, const Manifest& manifest,
               Changed& changed) {
  std::size_t matched = 0;
  auto unchanged = [&](const fs::path& path, const std::string& relative) {
    auto it = manifest.find(relative);
    Result<std::string> stamp = platform::FileStamp(path.string());
    if (it == manifest.end() || !stamp.ok() || stamp.value() != it->second) {
      changed.changed = true;
      return false;
    }
    ++matched;
    return true;
  };
  auto changedError = [&](const fs::path& path) {
    return Error("copy " + path.string() + ": the template changed since it was built");
  };
  if (!unchanged(from, ".")) return changedError(from);
  std::error_code ec;
  fs::create_directory(to, from, ec);
  if (ec) return FsError("mkdir", to, ec);
  const std::size_t maxShebang = MaxShebangLength(windows);
  for (fs::recursive_directory_iterator it(from, ec), end; it != end; it.increment(ec)) {
    if (ec) return FsError("read", it->path(), ec);
    const fs::path relative = it->path().lexically_relative(from);
    const fs::path target = to / relative;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return FsError("stat", it->path(), ec);
    const std::string listed = relative.generic_string();
    if (status.type() != fs::file_type::regular && !unchanged(it->path(), listed))
      return changedError(it->path());
    switch (status.type()) {
      case fs::file_type::directory:
        fs::create_directory(target, it->path(), ec);
        if (ec) return FsError("mkdir", target, ec);
        break;
      case fs::file_type::symlink: {
        std::string link = fs::read_symlink(it->path(), ec).string();
        if (ec) return FsError("readlink", it->path(), ec);
        if (link.rfind(oldPath, 0) == 0) link = newPath + link.substr(oldPath.size());
        fs::create_symlink(link, target, ec);
        if (ec) return FsError("symlink", target, ec);
        break;
      }
      case fs::file_type::regular:
        if (NamesTheVenv(relative, windows)) {
          Result<std::string> text = ReadWholeFile(it->path());
          if (!text.ok()) return text.error();
          if (Error err = WriteWholeFile(
                  target, RewriteVenvFile(text.value(), oldPath, newPath, maxShebang)))
            return err;
          fs::permissions(target, status.permissions(), ec);
          if (ec) return FsError("chmod", target, ec);
        } else if (Error err = platform::CloneFile(it->path().string(), target.string())) {
          return err;
        }
        if (!unchanged(it->path(), listed)) return changedError(it->path());
        break;
      default:
        return Error("copy " + it->path().string() + ": not a file, folder or link");
    }
  }
  if (ec) return FsError("read", from, ec);
  if (matched != manifest.size()) {
    changed.changed = true;
    return changedError(from);
  }
  return Error();
}

}  // namespace

std::string VenvTemplatesRoot(const std::string& baseDir) {
  std::error_code ec;
  fs::path base = fs::absolute(baseDir, ec);
  if (ec) base = baseDir;
  return (base / kVenvTemplatesDirName).lexically_normal().string();
}

std::size_t MaxShebangLength(bool windows) {
  if (windows) return std::string::npos;  // Windows launchers read any length
#ifdef __APPLE__
  return 512;
#else
  return 127;
#endif
}

std::string ScriptHeader(std::string_view interpreter, std::string_view args,
                         std::size_t maxShebang) {
  std::string exe(interpreter);
  exe += args;
  if (exe.size() + 3 <= maxShebang) return "#!" + exe + "\n";
  return "#!/bin/sh\n'''exec' " + exe + " \"$0\" \"$@\"\n' '''\n";
}

std::string RewriteVenvFile(std::string_view content, std::string_view from, std::string_view to,
                            std::size_t maxShebang) {
  std::string header;
  std::string_view body = content;
  constexpr std::string_view kTrampoline = "#!/bin/sh\n'''exec' ";
  constexpr std::string_view kTrampolineEnd = " \"$0\" \"$@\"\n' '''\n";
  std::string_view command;  // the interpreter and its arguments, when the header names them
  std::string_view eol = "\n";
  if (content.rfind(kTrampoline, 0) == 0) {
    const std::size_t end = content.find(kTrampolineEnd);
    if (end != std::string_view::npos &&
        content.substr(0, end).find('\n', kTrampoline.size()) == std::string_view::npos) {
      command = content.substr(kTrampoline.size(), end - kTrampoline.size());
      body = content.substr(end + kTrampolineEnd.size());
    }
  } else if (content.rfind("#!", 0) == 0) {
    const std::size_t end = content.find('\n');
    if (end != std::string_view::npos) {
      command = content.substr(2, end - 2);
      if (!command.empty() && command.back() == '\r') {
        command.remove_suffix(1);
        eol = "\r\n";
      }
      body = content.substr(end + 1);
    }
  }
  // Only a header that runs the environment's own interpreter is written anew.
  const std::size_t space = command.find(' ');
  const std::string_view interpreter = command.substr(0, space);
  if (!command.empty() && interpreter.rfind(from, 0) == 0 && interpreter.size() > from.size() &&
      (interpreter[from.size()] == '/' || interpreter[from.size()] == '\\')) {
    const std::string moved = std::string(to) + std::string(interpreter.substr(from.size()));
    const std::string_view args =
        space == std::string_view::npos ? std::string_view() : command.substr(space);
    header = ScriptHeader(moved, args, maxShebang);
    if (eol != "\n" && header.back() == '\n') header.insert(header.size() - 1, "\r");
  } else {
    body = content;
  }
  std::string rest(body);
  ReplaceAll(rest, from, to);
  return header + rest;
}

bool IsPlainVenvPath(std::string_view path, bool windows) {
  if (path.empty()) return false;
  for (char c : path) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '@' || c == '%' || c == '+' || c == '=' || c == ':' ||
                       c == ',' || c == '.' || c == '/' || c == '-' || (windows && c == '\\');
    if (!plain) return false;
  }
  return true;
}

Error CloneVenvFromTemplate(const std::string& pythonExecutable, const std::string& venvPath,
                            const VenvTemplateOptions& options) {
  const fs::path target(venvPath);
  // The activation scripts show the folder's name in the prompt; the template's is ".venv" too.
  if (target.filename() != kVenvName)
    return Error("clone " + venvPath + ": the environment must be named " + kVenvName);
  if (!IsPlainVenvPath(venvPath, options.windows))
    return Error("clone " + venvPath + ": the path holds characters a clone cannot rewrite");
  std::error_code ec;
  if (fs::symlink_status(target, ec).type() != fs::file_type::not_found)
    return Error("clone " + venvPath + ": the path exists already");
  Result<Template> made = EnsureTemplate(pythonExecutable, options);
  if (!made.ok()) return made.error();
  Changed changed;
  Error err;
  // A template someone changed is never handed out: it is built again (once).
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Template& tpl = made.value();
    if (!IsPlainVenvPath(tpl.built, options.windows))
      return Error("clone " + tpl.built + ": the path holds characters a clone cannot rewrite");
    changed = Changed{};
    err = CopyTree(tpl.venv, target, tpl.built, venvPath, options.windows, tpl.manifest, changed);
    if (!changed.changed) break;
    fs::remove_all(target, ec);
    if (attempt == 0) {
      console::Warn("Venv template changed since it was built; building it again",
                    {{"template", tpl.venv.parent_path().string()}});
      const std::string stale = tpl.marker;
      made = EnsureTemplate(pythonExecutable, options, &stale);
      if (!made.ok()) return made.error();
    }
  }
  if (!err) {
    // A template damaged after it was made must not hand out a venv without an interpreter.
    if (!fs::exists(target / InterpreterInVenv(options.windows), ec))
      err = Error("clone " + venvPath + ": no interpreter in the clone");
  }
  if (err) fs::remove_all(target, ec);
  return err;
}

bool CreateVenvFromTemplate(const std::string& pythonExecutable, const std::string& venvPath,
                            const std::string& baseDir, const std::vector<std::string>& dropEnv) {
  std::error_code ec;
  if (fs::symlink_status(venvPath, ec).type() != fs::file_type::not_found) return false;
  const VenvTemplateOptions options{.root = VenvTemplatesRoot(baseDir), .drop_env = dropEnv};
  if (Error err = CloneVenvFromTemplate(pythonExecutable, venvPath, options)) {
    console::Warn("Venv template unavailable; creating the environment the plain way",
                  {{"error", err}});
    return false;
  }
  return true;
}

}  // namespace brindle

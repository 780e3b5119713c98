// Virtual environments cloned from a template instead of made by `python -m venv`
// for every job. Installing pip is almost all of the cost of a new environment,
// so each base interpreter gets one template, made once with `python -m venv`
// (pip included), and every job gets a copy of it whose absolute paths are
// rewritten to name the job's own environment.
//
// On disk, under the templates folder:
//   NAME/.venv      the template (NAME: interpreter version and a hash of its identity)
//   NAME/manifest   every entry of NAME/.venv with its stamp (platform::FileStamp)
//   NAME/complete   written before NAME is renamed into place: the path the template
//                   was built at, the identity, and a mark of this build
//   NAME.lock       held while NAME is built; NAME.* anything else is a leftover of
//                   a builder that died, removed by the next one
// A template is only ever built in a folder of its own and renamed into place, so
// no reader sees half of one; a NAME without its marker or manifest is never used.
// Only the runner writes a template: a job's copy shares no file with it (each
// file is copied, never linked), and every copy checks each entry against the
// manifest as it goes, so a template changed, added to or emptied since it was
// built (by a job that could reach it) is built again rather than handed out.
// The check costs one status call per entry beside a copy that reads every byte.
//
// Threads: every function is safe from any thread; concurrent callers, in this
// process or another, build one template between them and clone it side by side.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"
#include "util/error.h"

namespace brindle {

// The templates folder of a runner that makes its project directories in `baseDir`.
std::string VenvTemplatesRoot(const std::string& baseDir);

struct VenvTemplateOptions {
  std::string root;  // the templates folder, made when missing
  // How long to wait for another builder of the same template before giving up.
  std::chrono::milliseconds lockWait = std::chrono::seconds(30);
  bool windows = kWindowsHost;  // the venv layout: Scripts\python.exe, or bin/python
  // Variables of the runner's that the interpreter does not get (its settings overrides).
  std::vector<std::string> drop_env{};
};

// Makes `venvPath`, which must not exist yet, an environment of `pythonExecutable`
// cloned from that interpreter's template, building the template first when there
// is none or the interpreter has changed since. On failure nothing is left at
// `venvPath`.
Error CloneVenvFromTemplate(const std::string& pythonExecutable, const std::string& venvPath,
                            const VenvTemplateOptions& options);

// The executor's step. True when `venvPath` is ready. False when the caller must
// create it the plain way: it exists already (left by an earlier run of the same
// ID, which the plain way reuses), or the clone failed, which a WARN record
// reports.
bool CreateVenvFromTemplate(const std::string& pythonExecutable, const std::string& venvPath,
                            const std::string& baseDir, const std::vector<std::string>& dropEnv);

// The rewriting of a moved environment, exposed for tests.

// The longest `#!` line the kernel takes whole; longer ones get a /bin/sh trampoline.
std::size_t MaxShebangLength(bool windows);

// The header pip writes for a script run by `interpreter` with `args`.
std::string ScriptHeader(std::string_view interpreter, std::string_view args,
                         std::size_t maxShebang);

// A file of the scripts folder, or pyvenv.cfg, of an environment moved from
// `from` to `to`: a script's header is written anew for its moved interpreter
// (its form depends on the length), and every other mention of `from` becomes `to`.
std::string RewriteVenvFile(std::string_view content, std::string_view from, std::string_view to,
                            std::size_t maxShebang);

// Whether a path can be put into an environment's files by plain replacement:
// activation scripts quote it differently (or not at all) when it holds spaces,
// quotes or other characters a shell treats specially.
bool IsPlainVenvPath(std::string_view path, bool windows);

}  // namespace brindle

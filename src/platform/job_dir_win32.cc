/*
 * Makes or opens a marked job directory and writes files into it, by path. Open creates the
 * directory, rejects links and non-directories, then writes or checks the mark. The object keeps
 * the path; WriteFile appends its file name to that and checks for a link before truncating.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <fstream>

#include "platform/job_dir.h"

namespace brindle::platform {
namespace fs = std::filesystem;

namespace {

// A symbolic link or a junction: either would send the job's files elsewhere.
bool IsReparsePoint(const fs::path& path) {
  // Looks at the entry itself, not a link's target; a missing path counts as no link, so new files
  // pass.
  const DWORD attrs = GetFileAttributesW(path.wstring().c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

struct JobDirectory::Impl {
  fs::path dir;
};

JobDirectory::JobDirectory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JobDirectory::JobDirectory(JobDirectory&&) noexcept = default;
JobDirectory& JobDirectory::operator=(JobDirectory&&) noexcept = default;
JobDirectory::~JobDirectory() = default;

Result<JobDirectory> JobDirectory::Open(const std::string& base, const std::string& name) {
  const fs::path path = (fs::u8path(base) / fs::u8path(name)).lexically_normal();
  std::error_code ec;
  // Errors name the absolute path, as the job's other messages do.
  const std::string shown = fs::absolute(path, ec).lexically_normal().string();
  fs::create_directories(fs::u8path(base), ec);
  // False without an error when the directory is already there, so made is true only for the call
  // that created it.
  const bool made = fs::create_directory(path, ec);
  // file_exists goes on to the checks below, which give a more exact message.
  if (ec && ec != std::errc::file_exists) return Error("mkdir " + shown + ": " + ec.message());
  if (IsReparsePoint(path))
    return Error("mkdir " + shown + ": is a symbolic link, not a directory");
  if (!fs::is_directory(fs::symlink_status(path, ec)))
    return Error("mkdir " + shown + ": exists and is not a directory");
  const fs::path mark = path / kProjectMark;
  if (made) {
    // The mark goes in first: a directory without it is never taken for ours.
    std::ofstream out(mark, std::ios::binary);
    if (!out) {
      // Tries to take the unmarked directory away again; left behind, it would be refused by later
      // calls.
      fs::remove(path, ec);
      return Error("mkdir " + shown + ": cannot mark it");
    }
  } else if (IsReparsePoint(mark) || !fs::is_regular_file(fs::symlink_status(mark, ec))) {
    return Error("mkdir " + shown + ": exists and was not made by the runner");
  }
  auto impl = std::make_unique<Impl>();
  impl->dir = path;
  return JobDirectory(std::move(impl));
}

Error JobDirectory::WriteFile(const std::string& name, std::string_view content, unsigned,
                              const std::string& path) {
  const fs::path file = impl_->dir / fs::u8path(name);
  if (IsReparsePoint(file)) return Error("open " + path + ": is a symbolic link");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so a late write failure still reaches the check below.
  if (out) out.close();
  if (!out) return Error("open " + path + ": cannot be written");
  return Error();
}

}  // namespace brindle::platform

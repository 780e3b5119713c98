// A job's own directory: made by this job, or one a runner made for an earlier
// job of the same name (a failed run leaves it), never a symbolic link that would
// send the job's files somewhere else, and never a directory the runner did not
// make: a job named like a folder that happens to be there (a home's ".ssh") must
// neither run in it nor have it removed at its end. A runner marks each directory
// it makes with a small file (kProjectMark), written first, before anything else
// goes in. The directory is checked and made without following a link at its
// name, and files are written into it through the directory itself, so a link
// planted at the name later does not redirect them.
//
// Threads: a JobDirectory belongs to one thread at a time; Open may be called
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/error.h"

namespace brindle::platform {

// The mark a runner leaves in every project directory it makes.
inline constexpr const char* kProjectMark = ".brindle-project";

class JobDirectory {
 public:
  // `base`/`name` (`name` a single component): made with mode 0755 and marked,
  // `base` and its missing parents too, or opened when it exists, is a directory
  // and holds the mark. Anything else there (a symbolic link, a file, a directory
  // without the mark) is an error naming it.
  static Result<JobDirectory> Open(const std::string& base, const std::string& name);

  JobDirectory(JobDirectory&&) noexcept;
  JobDirectory& operator=(JobDirectory&&) noexcept;
  ~JobDirectory();

  // Creates or truncates the file `name` inside with `content` and mode `mode`
  // (the umask applies); a link at that name is not followed. The error names `path`.
  Error WriteFile(const std::string& name, std::string_view content, unsigned mode,
                  const std::string& path);

  struct Impl;

 private:
  explicit JobDirectory(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindle::platform

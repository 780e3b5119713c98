/*
 * Picks a Python interpreter and writes a shell wrapper around it; the interpreter is resolved
 * when the wrapper is written, so later changes to PATH do not affect it.
 */
#include "support/fast_python.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/exec_search.h"
#include "support/env.h"
#include "support/run_binary.h"

namespace brindle::testing {

std::string UserPython() {
  if (std::optional<std::string> chosen = GetEnv("BRINDLE_TEST_PYTHON"); chosen && !chosen->empty())
    return *chosen;
  constexpr const char* kDebianPython = "/usr/bin/python3";
  if (::access(kDebianPython, X_OK) == 0) return kDebianPython;
  return platform::LookPath("python3").value_or("python3");
}

void WriteFastPython(const std::string& dir) {
  const std::string python3 = UserPython();
  const std::string path = dir + "/python";
  // Only $3 is passed on for a venv: "-m venv DIR" becomes "-m venv --without-pip DIR", and
  // further arguments are dropped.
  WriteFile(path,
            "#!/bin/sh\n"
            "if [ \"$1\" = -m ] && [ \"$2\" = venv ]; then exec \"" +
                python3 + "\" -m venv --without-pip \"$3\"; fi\nexec \"" + python3 + "\" \"$@\"\n");
  ::chmod(path.c_str(), 0755);
}

}  // namespace brindle::testing

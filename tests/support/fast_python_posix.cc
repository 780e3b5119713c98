#include "support/fast_python.h"

#include <sys/stat.h>

#include "platform/exec_search.h"
#include "support/run_binary.h"

namespace brindle::testing {

void WriteFastPython(const std::string& dir) {
  const std::string python3 = platform::LookPath("python3").value_or("python3");
  const std::string path = dir + "/python";
  WriteFile(path,
            "#!/bin/sh\n"
            "if [ \"$1\" = -m ] && [ \"$2\" = venv ]; then exec \"" +
                python3 + "\" -m venv --without-pip \"$3\"; fi\nexec \"" + python3 + "\" \"$@\"\n");
  ::chmod(path.c_str(), 0755);
}

}  // namespace brindle::testing

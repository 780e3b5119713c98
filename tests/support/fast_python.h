// A "python" for tests that run venv jobs through the real binary: put first on
// PATH, it makes each venv without pip (a plain `python -m venv` installs pip,
// which takes seconds) and hands everything else to the machine's python3.
#pragma once

#include <string>

namespace brindle::testing {

// Writes the stand-in as `dir`/python. POSIX only: it is a shell script.
void WriteFastPython(const std::string& dir);

}  // namespace brindle::testing

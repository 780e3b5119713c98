// The Python interpreter the venv tests run, and a fast stand-in built on it.
//
// The tests run the interpreter the program's users have: Debian's own
// /usr/bin/python3 when it exists, not whatever comes first on PATH (a version
// manager's interpreter writes some of a venv's files differently).
// BRINDLE_TEST_PYTHON names another interpreter to run them with.
#pragma once

#include <string>

namespace brindle::testing {

// BRINDLE_TEST_PYTHON when set, else /usr/bin/python3 when it exists, else the
// first python3 on PATH. POSIX only.
std::string UserPython();

// A "python" for tests that run venv jobs through the real binary: put first on
// PATH, it makes each venv without pip (a plain `python -m venv` installs pip,
// which takes seconds) and hands everything else to UserPython(). Writes it as
// `dir`/python. POSIX only: it is a shell script.
void WriteFastPython(const std::string& dir);

}  // namespace brindle::testing

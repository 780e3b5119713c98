// Finding a Python interpreter for the python_venv handler: the first of
// `possibleExecutables` that the host's executable search accepts.
//
// Threads: reads the process environment; safe from any thread that does not
// change it concurrently.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace brindle {

// 3.10 comes before 3.9, and 3.11 and 3.12 come last.
inline constexpr std::array<std::string_view, 8> possibleExecutables = {
    "python",    "python3",   "python3.10", "python3.9",
    "python3.8", "python3.7", "python3.11", "python3.12"};

// The full path of the first candidate found, or empty text. Its version is not checked.
std::string FindPythonExecutable();

// The same over a given search, for tests.
std::string FindPythonExecutable(
    const std::function<std::optional<std::string>(const std::string&)>& lookPath);

}  // namespace brindle

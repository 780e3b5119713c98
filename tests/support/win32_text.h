// UTF-8 and the UTF-16 of the Windows API, for the test support's Windows parts.
#pragma once

#include <string>
#include <string_view>

namespace brindle::testing {

std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);
// The system's message for an error code, without the trailing line break.
std::string SystemMessage(unsigned long code);

}  // namespace brindle::testing

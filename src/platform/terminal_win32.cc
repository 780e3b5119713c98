#include <windows.h>

#include "platform/terminal.h"

namespace brindle::platform {

HiddenInput::HiddenInput() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (in == INVALID_HANDLE_VALUE || in == nullptr || !GetConsoleMode(in, &mode)) return;
  saved_mode_ = mode;
  hidden_ = SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
}

HiddenInput::~HiddenInput() {
  if (!hidden_) return;
  SetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), static_cast<DWORD>(saved_mode_));
  // The console did not echo the Enter either; show the line end it would have.
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  DWORD written = 0;
  if (out != INVALID_HANDLE_VALUE && out != nullptr && GetConsoleMode(out, &mode)) {
    WriteConsoleA(out, "\r\n", 2, &written, nullptr);
  }
}

}  // namespace brindle::platform

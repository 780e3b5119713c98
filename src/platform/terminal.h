// Typing a secret at a prompt: while a HiddenInput lives, a terminal on standard
// input does not echo what is typed. The line end still shows, so the console
// reads as it does with echo on, less the secret. Input that is not a terminal
// (a pipe, a file) is left alone.
//
// Threads: main flow only; it changes the process's terminal settings. On POSIX
// an interrupt or termination signal while the input is hidden restores the
// terminal before the signal takes its default course.
#pragma once

namespace brindle::platform {

class HiddenInput {
 public:
  HiddenInput();
  ~HiddenInput();
  HiddenInput(const HiddenInput&) = delete;
  HiddenInput& operator=(const HiddenInput&) = delete;

 private:
  bool hidden_ = false;
  [[maybe_unused]] unsigned long saved_mode_ = 0;  // Windows: the console's input mode before
};

}  // namespace brindle::platform

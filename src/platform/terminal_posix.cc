#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstddef>

#include "platform/terminal.h"

namespace brindle::platform {
namespace {

// A signal handler can reach nothing else: the settings to put back, and
// whether there is anything to put back.
struct termios g_saved_terminal;
volatile sig_atomic_t g_terminal_hidden = 0;

constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[sizeof kRestoringSignals / sizeof kRestoringSignals[0]];

// Puts the terminal back, then lets the signal do what it would have done.
void RestoreAndRaise(int signo) {
  if (g_terminal_hidden != 0) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
  g_terminal_hidden = 0;
  signal(signo, SIG_DFL);
  raise(signo);
}

}  // namespace

HiddenInput::HiddenInput() {
  if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &g_saved_terminal) != 0) return;
  struct termios quiet = g_saved_terminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;  // the line end still moves the cursor on
  struct sigaction restore {};
  restore.sa_handler = RestoreAndRaise;
  sigemptyset(&restore.sa_mask);
  for (std::size_t i = 0; i < sizeof kRestoringSignals / sizeof kRestoringSignals[0]; ++i) {
    sigaction(kRestoringSignals[i], &restore, &g_previous[i]);
  }
  g_terminal_hidden = 1;
  hidden_ = true;
  // TCSANOW keeps what was typed ahead.
  tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
}

HiddenInput::~HiddenInput() {
  if (!hidden_) return;
  if (g_terminal_hidden != 0) tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
  g_terminal_hidden = 0;
  for (std::size_t i = 0; i < sizeof kRestoringSignals / sizeof kRestoringSignals[0]; ++i) {
    sigaction(kRestoringSignals[i], &g_previous[i], nullptr);
  }
}

}  // namespace brindle::platform

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/fd_posix.h"
#include "platform/interrupts.h"
#include "util/thread.h"

namespace brindle::platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};
constexpr char kInterrupt = 'i';
constexpr char kQuit = 'q';

// The write end of the live watch's pipe: a signal handler reaches nothing else.
std::atomic<int> g_wake_fd{-1};

extern "C" void OnInterrupt(int) {
  const int saved = errno;
  const int fd = g_wake_fd.load();
  // A full pipe already holds enough interrupts to act on.
  if (fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, &kInterrupt, 1);
  }
  errno = saved;
}

void SetAction(void (*handler)(int)) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : kSignals) ::sigaction(sig, &action, nullptr);
}

}  // namespace

struct InterruptWatch::Impl {
  Fd read_end;
  Fd write_end;
  std::thread thread;
};

InterruptWatch::InterruptWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<InterruptWatch>> InterruptWatch::Start(Handler handler) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0)
    return Error(std::string("pipe: ") + std::strerror(errno));
  auto impl = std::make_unique<Impl>();
  impl->read_end = Fd(p[0]);
  impl->write_end = Fd(p[1]);
  // The reader blocks; only the handler's end must never block.
  ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) & ~O_NONBLOCK);

  int expected = -1;
  if (!g_wake_fd.compare_exchange_strong(expected, p[1]))
    return Error("interrupts are watched already");
  Result<std::thread> started = StartThread([fd = p[0], handler = std::move(handler)] {
    int count = 0;
    for (;;) {
      char byte;
      const ssize_t got = ::read(fd, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || byte == kQuit) return;
      handler(++count);
    }
  });
  if (!started.ok()) {
    g_wake_fd = -1;
    return started.error();
  }
  impl->thread = std::move(started).value();
  SetAction(OnInterrupt);
  return std::unique_ptr<InterruptWatch>(new InterruptWatch(std::move(impl)));
}

InterruptWatch::~InterruptWatch() {
  SetAction(SIG_DFL);
  g_wake_fd = -1;
  // Blocking: the quit byte must get through even behind a pipe full of interrupts.
  const int fd = impl_->write_end.get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  while (::write(fd, &kQuit, 1) < 0 && errno == EINTR) {
  }
  impl_->thread.join();
}

}  // namespace brindle::platform

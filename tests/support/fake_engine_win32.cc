// The fake engine's endpoint on Windows: a named pipe, as the engine's own.
// One instance always waits for the next client (the next is made as soon as
// one is taken), so a client finds the pipe busy at worst, never missing. All
// I/O is overlapped and waits on the listener's stop event as well, which the
// destructor of the fake engine sets.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <utility>

#include "platform/handle_win32.h"
#include "support/fake_engine.h"
#include "support/win32_text.h"

namespace brindle::docker::testing {
namespace {

using brindle::testing::Narrow;
using brindle::testing::Widen;
using brindle::platform::Handle;

// Waits for an overlapped operation or the stop event; the count of bytes, or
// -1 when stopped or failed (0 when the peer closed).
long Complete(HANDLE file, OVERLAPPED& ov, BOOL issued, HANDLE stop) {
  if (!issued) {
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return 0;
    if (code != ERROR_IO_PENDING) return -1;
  }
  const HANDLE events[2] = {ov.hEvent, stop};
  if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
    CancelIoEx(file, &ov);
    DWORD ignored = 0;
    GetOverlappedResult(file, &ov, &ignored, TRUE);  // the buffer must outlive the I/O
    return -1;
  }
  DWORD n = 0;
  if (!GetOverlappedResult(file, &ov, &n, FALSE)) {
    const DWORD code = GetLastError();
    return code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED ? 0 : -1;
  }
  return static_cast<long>(n);
}

class PipeStream : public EngineStream {
 public:
  PipeStream(Handle pipe, HANDLE stop) : pipe_(std::move(pipe)), stop_(stop) {
    event_ = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  }
  long Read(char* buf, std::size_t n) override {
    if (!pipe_.valid()) return -1;
    OVERLAPPED ov = Fresh();
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1 << 20));
    return Complete(pipe_.get(), ov, ::ReadFile(pipe_.get(), buf, chunk, nullptr, &ov), stop_);
  }
  long Write(const char* buf, std::size_t n) override {
    if (!pipe_.valid()) return -1;
    OVERLAPPED ov = Fresh();
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1 << 20));
    return Complete(pipe_.get(), ov, ::WriteFile(pipe_.get(), buf, chunk, nullptr, &ov), stop_);
  }
  // Closing (not disconnecting) leaves what was written readable for the client.
  void Close() override { pipe_.Reset(); }
  // The stop event is the listener's: setting it ends every stream's wait.
  void Interrupt() override {}

 private:
  OVERLAPPED Fresh() {
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    ResetEvent(event_.get());
    return ov;
  }

  Handle pipe_;
  Handle event_;
  HANDLE stop_;  // the listener's, which outlives every stream
};

class PipeListener : public EngineListener {
 public:
  explicit PipeListener(std::string address) : address_(std::move(address)) {
    std::string path = address_;
    std::replace(path.begin(), path.end(), '/', '\\');
    path_ = Widen(path);
    stop_ = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    event_ = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    waiting_ = NewInstance(true);
    if (!waiting_.valid()) {
      std::fprintf(stderr, "fake engine: CreateNamedPipeW %s: %s\n", path.c_str(),
                   brindle::testing::SystemMessage(GetLastError()).c_str());
      std::abort();
    }
  }

  std::unique_ptr<EngineStream> Accept() override {
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    ResetEvent(event_.get());
    if (!ConnectNamedPipe(waiting_.get(), &ov)) {
      const DWORD code = GetLastError();
      if (code != ERROR_PIPE_CONNECTED && Complete(waiting_.get(), ov, FALSE, stop_.get()) < 0) {
        return nullptr;
      }
    }
    if (WaitForSingleObject(stop_.get(), 0) == WAIT_OBJECT_0) return nullptr;
    Handle connected = std::exchange(waiting_, NewInstance(false));
    return std::make_unique<PipeStream>(std::move(connected), stop_.get());
  }

  void Interrupt() override { SetEvent(stop_.get()); }
  std::string host() const override { return "npipe://" + address_; }

 private:
  Handle NewInstance(bool first) {
    return Handle(CreateNamedPipeW(
        path_.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr));
  }

  std::string address_;  // "//./pipe/NAME"
  std::wstring path_;    // "\\.\pipe\NAME"
  Handle stop_;
  Handle event_;
  Handle waiting_;  // the instance the next client connects to
};

}  // namespace

std::unique_ptr<EngineListener> ListenLocal() {
  // The process and a random number keep names apart (a name in use would
  // abort on FILE_FLAG_FIRST_PIPE_INSTANCE rather than share the pipe).
  std::random_device random;
  return ListenOnPipe("//./pipe/brindle-fake-engine-" + std::to_string(GetCurrentProcessId()) +
                      "-" + std::to_string(random()));
}

std::unique_ptr<EngineListener> ListenOnPipe(const std::string& address) {
  return std::make_unique<PipeListener>(address);
}

}  // namespace brindle::docker::testing

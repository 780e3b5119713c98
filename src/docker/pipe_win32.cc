// The engine's named pipe on Windows hosts (\\.\pipe\docker_engine by default):
// each exchange opens the pipe, speaks one HTTP/1.1 request over it and closes it;
// the exec attach upgrade keeps the opened pipe as its raw connection.
//
// Threads: the transport holds only fixed settings; every pipe handle belongs to
// the exchange or connection that opened it.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "docker/http1.h"
#include "docker/transport.h"
#include "platform/handle_win32.h"
#include "util/cancellation.h"

namespace brindle::docker {
namespace {
using platform::Handle;

// The longest wait before overlapped() looks at the cancellation signal again, so a cancelled
// exchange may go on for about a quarter of a second.
constexpr auto kPollSlice = std::chrono::milliseconds(250);
// Caps a single wait for a busy pipe, with or without a deadline.
constexpr DWORD kBusyWaitMs = 10'000;
constexpr const char* kDefaultPipe = "//./pipe/docker_engine";

// FormatMessageA allocates the text itself and stores its address in `text`, hence the cast and
// the LocalFree. Inserts are ignored because no arguments are passed for them. A code without a
// system text gives, for example, "error 1234". The trailing line break is cut so that the text
// fits inside a longer error line.
std::string systemMessage(DWORD code) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string out =
      n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' '))
    out.pop_back();
  return out;
}

// True when the effective token has the Administrators group enabled; an administrator's
// unelevated process under UAC gives false. A failed lookup also counts as false. The answer only
// picks the hint in Dial's error text.
bool isAdmin() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID admins = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0,
                                0, 0, 0, 0, &admins)) {
    return false;
  }
  BOOL member = FALSE;
  if (!CheckTokenMembership(nullptr, admins, &member)) member = FALSE;
  FreeSid(admins);
  return member != FALSE;
}

// An opened pipe as a blocking byte connection. Send and Recv both go through overlapped() and
// share one event, so only one operation may be under way at a time.
class PipeConnection : public Connection {
 public:
  PipeConnection(Handle pipe, Handle event) : pipe_(std::move(pipe)), event_(std::move(event)) {}

  Error Send(std::string_view data) override {
    while (!data.empty()) {
      DWORD done = 0;
      // At most 1 MiB goes out per write, which also keeps the size within a DWORD: 2.5 MiB leaves
      // as 1, 1 and 0.5 MiB if each write is taken whole. The loop advances by what was really
      // written.
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
      if (Error err = overlapped(true, const_cast<char*>(data.data()), chunk, &done)) return err;
      data.remove_prefix(done);
    }
    return Error();
  }

  Result<std::size_t> Recv(char* buf, std::size_t n) override {
    DWORD done = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1 << 20));
    Error err = overlapped(false, buf, chunk, &done);
    // overlapped() reports a closed pipe as the error text "EOF"; here that becomes a read of 0
    // bytes, the end of the stream. The test must stay ahead of the general error return.
    if (err.message() == "EOF") return std::size_t{0};
    if (err) return err;
    return static_cast<std::size_t>(done);
  }

 private:
  // One overlapped read or write, waited for in slices so that the deadline and
  // the cancellation signal are seen.
  Error overlapped(bool write, char* buf, DWORD n, DWORD* done) {
    OVERLAPPED ov{};
    ov.hEvent = event_.get();
    // The event is manual-reset and stays signalled after the previous operation, so it is cleared
    // before the next one starts.
    ResetEvent(event_.get());
    // No byte count is asked for here, since an overlapped call delivers it through
    // GetOverlappedResult. A call that completes at once has signalled the event too, so both
    // cases take the same wait below.
    const BOOL ok = write ? WriteFile(pipe_.get(), buf, n, nullptr, &ov)
                          : ReadFile(pipe_.get(), buf, n, nullptr, &ov);
    if (!ok) {
      const DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return Error("EOF");
      // ERROR_IO_PENDING is the normal start of an overlapped operation. ERROR_MORE_DATA means a
      // message larger than the buffer: the part read counts, and the next read gets the rest.
      if (code != ERROR_IO_PENDING && code != ERROR_MORE_DATA) {
        return Error(std::string(write ? "write: " : "read: ") + systemMessage(code));
      }
    }
    for (;;) {
      if (cancel_ != nullptr && cancel_->Raised()) return abandon(ov, "context canceled");
      auto slice = kPollSlice;
      if (deadline_ != Steady::time_point::max()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Steady::now());
        // The time left is cut to whole milliseconds, so less than 1 ms counts as expired. With
        // 600 ms left the waits are about 250, 250 and 100 ms.
        if (left.count() <= 0) return abandon(ov, "i/o timeout", ErrorCode::kTimedOut);
        slice = std::min(slice, left);
      }
      // time_point::max() stands for no deadline. With no signal to poll either, one unbounded
      // wait is enough.
      const DWORD wait = (cancel_ == nullptr && deadline_ == Steady::time_point::max())
                             ? INFINITE
                             : static_cast<DWORD>(slice.count());
      const DWORD rc = WaitForSingleObject(event_.get(), wait);
      if (rc == WAIT_OBJECT_0) break;
      if (rc != WAIT_TIMEOUT) return abandon(ov, "wait: " + systemMessage(GetLastError()));
    }
    if (!GetOverlappedResult(pipe_.get(), &ov, done, FALSE)) {
      const DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return Error("EOF");
      if (code != ERROR_MORE_DATA)
        return Error(std::string(write ? "write: " : "read: ") + systemMessage(code));
    }
    return Error();
  }

  // Ends a pending operation and returns `why` as the error. `ov` lives on overlapped()'s stack
  // and the buffer belongs to the caller, so returning before the system has let go of both would
  // let it write into reused memory. Bytes that still got through are not reported.
  Error abandon(OVERLAPPED& ov, std::string why, ErrorCode code = ErrorCode::kGeneric) {
    CancelIoEx(pipe_.get(), &ov);
    DWORD ignored = 0;
    GetOverlappedResult(pipe_.get(), &ov, &ignored, TRUE);  // the buffer must outlive the I/O
    return Error(code, std::move(why));
  }

  Handle pipe_;
  Handle event_;
};

class PipeTransport : public Transport {
 public:
  explicit PipeTransport(const ClientSettings& settings) : address_(settings.address) {
    path_ = address_;
    std::replace(path_.begin(), path_.end(), '/', '\\');
  }

  // The connection is owned by `dialed`, so it lasts until this exchange returns. Dial takes the
  // limits only for opening the pipe; SetLimits applies the same ones to the reads and writes.
  Exchange RoundTrip(const EngineRequest& request) const override {
    Dialed dialed = Dial(request.deadline, request.cancel);
    if (auto* f = std::get_if<TransportFailure>(&dialed)) return *f;
    Connection& conn = *std::get<std::unique_ptr<Connection>>(dialed);
    conn.SetLimits(request.deadline, request.cancel);
    Exchange ex = Http1RoundTrip(conn, request, "localhost");
    if (auto* f = std::get_if<TransportFailure>(&ex)) {
      // The text is the one overlapped() gives abandon() for a raised signal. It is the only mark
      // of a cancellation here, so the two strings must stay equal.
      if (f->cause == "context canceled") f->kind = TransportFailure::Kind::kCanceled;
    }
    return ex;
  }

  // Tries to open the pipe until it succeeds, fails for a reason other than being busy, or runs
  // out of time. The signal is looked at before each try.
  Dialed Dial(Steady::time_point deadline, const CancellationSignal* cancel) const override {
    const std::wstring wide(path_.begin(), path_.end());
    for (;;) {
      if (cancel != nullptr && cancel->Raised()) {
        return TransportFailure{TransportFailure::Kind::kCanceled, "context canceled", false, 0};
      }
      // FILE_FLAG_OVERLAPPED is needed for the overlapped reads and writes of PipeConnection.
      HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event.valid()) {
          CloseHandle(h);
          return TransportFailure{TransportFailure::Kind::kOther, systemMessage(GetLastError()),
                                  false, 0};
        }
        return std::unique_ptr<Connection>(new PipeConnection(Handle(h), std::move(event)));
      }
      const DWORD code = GetLastError();
      if (code == ERROR_PIPE_BUSY) {
        DWORD wait = kBusyWaitMs;
        if (deadline != Steady::time_point::max()) {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
          // Besides ending an expired dial, this keeps 0 from reaching WaitNamedPipeW, where it
          // would mean the server's default timeout.
          if (left.count() <= 0) {
            return TransportFailure{TransportFailure::Kind::kConnect, "i/o timeout", false, 0};
          }
          wait = static_cast<DWORD>(std::min<long long>(left.count(), kBusyWaitMs));
        }
        // A free instance is not reserved by the wait, so another client may take it first; the
        // loop then finds the pipe busy and waits again. A failure other than the timeout also
        // goes round, and CreateFileW reports the cause.
        if (!WaitNamedPipeW(wide.c_str(), wait) && GetLastError() == ERROR_SEM_TIMEOUT) {
          return TransportFailure{TransportFailure::Kind::kConnect, "i/o timeout", false, 0};
        }
        continue;
      }
      std::string cause = "open " + address_ + ": " + systemMessage(code);
      // Only a missing default pipe gets a hint in front of the cause; a pipe configured under
      // another name gets the plain system error.
      if (code == ERROR_FILE_NOT_FOUND && address_ == kDefaultPipe) {
        cause =
            (isAdmin()
                 ? "this error may indicate that the docker daemon is not running: "
                 : "in the default daemon configuration on Windows, the docker client must be run "
                   "with elevated privileges to connect: ") +
            cause;
      }
      return TransportFailure{TransportFailure::Kind::kOther, cause, false, 0};
    }
  }

 private:
  std::string address_;  // as configured: //./pipe/docker_engine
  std::string path_;     // as Windows opens it: \\.\pipe\docker_engine
};

}  // namespace

Result<std::unique_ptr<Transport>> NewPipeTransport(const ClientSettings& settings) {
  return std::unique_ptr<Transport>(new PipeTransport(settings));
}

}  // namespace brindle::docker

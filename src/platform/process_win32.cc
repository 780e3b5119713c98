/*
 * Starts Windows child processes with NUL as standard input, delivers their output to a callback
 * and collects their exit codes. StartProcess prepares the handles, the environment and the
 * command line for CreateProcessW, then moves the process handle and the pipes' read ends into
 * ChildProcess::Impl. PumpOutput reads those pipes until both end or an OutputWaker interrupts it,
 * and Wait gives the exit code once. With piped output, pump before or during the wait: a child
 * that fills a pipe nobody reads blocks and never exits.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cwchar>

#include "platform/text_win32.h"
#include "platform/exec_search.h"
#include "platform/handle_win32.h"
#include "platform/process.h"

namespace brindle::platform {
namespace {

std::string LastErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in buf, hence the
  // cast of a pointer to a pointer. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are passed for them.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring text = n ? std::wstring(buf, n) : L"error " + std::to_wstring(code);
  if (buf) LocalFree(buf);
  // System messages end in a full stop and a line break, which would sit badly inside a longer
  // error: "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.'))
    text.pop_back();
  return Narrow(text);
}

// Anonymous pipes cannot be read with overlapped I/O, so each output pipe is a
// uniquely named pipe: our end reads overlapped, the child's end is inheritable.
Result<std::pair<Handle, Handle>> MakeOutputPipe() {
  static std::atomic<unsigned long> counter{0};
  // The process id separates concurrent runners and the atomic counter separates threads and calls
  // within one, so no two live pipes share a name.
  const std::wstring name = L"\\\\.\\pipe\\brindle-" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(counter.fetch_add(1));
  // FIRST_PIPE_INSTANCE makes creation fail if the name already exists, instead of joining another
  // process's pipe. The single instance is taken by the CreateFileW below, which connects at once,
  // so ConnectNamedPipe is not needed.
  Handle read_end(CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024,
      64 * 1024, 0, nullptr));
  if (!read_end.valid()) return Error("pipe: " + LastErrorText(GetLastError()));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle write_end(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write_end.valid()) return Error("pipe: " + LastErrorText(GetLastError()));
  return std::make_pair(std::move(read_end), std::move(write_end));
}

Result<Handle> OpenNull(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle h(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Error("open NUL: " + LastErrorText(GetLastError()));
  return Result<Handle>(std::move(h));
}

// Compares names ordinally and without regard to case, the order Windows expects of an environment
// block; "Path" and "PATH" are equal here, and the stable sort keeps such entries in their
// incoming order.
bool NameLess(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
}

// The runner's environment less the dropped names, with the extra variables laid
// over it, as the sorted, double-NUL-terminated block CreateProcessW expects.
std::wstring BuildEnvironmentBlock(const std::vector<std::string>& drop,
                                   const std::map<std::string, std::string>& extra) {
  std::vector<std::string> inherited;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) inherited.push_back(Narrow(p));
    FreeEnvironmentStringsW(block);
  }
  std::vector<std::pair<std::wstring, std::wstring>> vars;  // name, whole entry
  // Narrowed to UTF-8 style strings for the shared merge, then widened again; the final flag is
  // passed as true here.
  for (const std::string& entry : BuildChildEnvironment(inherited, drop, extra, true)) {
    std::wstring wentry = Widen(entry);
    // Entries such as "=C:=C:\dir" keep their leading "=" as part of the name.
    vars.emplace_back(wentry.substr(0, wentry.find(L'=', 1)), wentry);
  }
  std::stable_sort(vars.begin(), vars.end(),
                   [](const auto& a, const auto& b) { return NameLess(a.first, b.first); });
  std::wstring out;
  for (const auto& v : vars) {
    out += v.second;
    out.push_back(L'\0');
  }
  // Each entry brings its own NUL and the block needs one more; an empty block has no entry to
  // supply the first, so it is added here.
  if (out.empty()) out.push_back(L'\0');
  out.push_back(L'\0');
  return out;
}

}  // namespace

struct OutputWaker::Impl {
  // A manual-reset event that nothing here resets: a Wake that comes before PumpOutput starts
  // waiting is not lost, and the waker stays set for later pumps too.
  Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

OutputWaker::OutputWaker() : impl_(std::make_unique<Impl>()) {}
OutputWaker::~OutputWaker() = default;
void OutputWaker::Wake() { SetEvent(impl_->event.get()); }

struct ChildProcess::Impl {
  Handle process;
  // Set only once the exit code has been read. It makes a second Wait an error and tells the
  // destructor that there is nothing left to end.
  bool waited = false;
  Handle out;
  Handle err;
};

ChildProcess::ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

// A child that was never waited for is killed with exit code 1, and the destructor blocks until it
// is gone. A moved-from object has no impl_ and does nothing.
ChildProcess::~ChildProcess() {
  if (!impl_ || !impl_->process.valid() || impl_->waited) return;
  TerminateProcess(impl_->process.get(), 1);
  WaitForSingleObject(impl_->process.get(), INFINITE);
}

Result<ChildProcess> StartProcess(const ProcessOptions& options, StartStage* failedAt) {
  StartStage ignored;
  // Callers may pass null; the spare local lets the code below set the stage without checking each
  // time.
  StartStage& stage = failedAt ? *failedAt : ignored;
  stage = StartStage::kSpawn;
  if (options.argv.empty()) return Error("exec: no command");
  std::string program = options.argv[0];
  // Only a bare name is searched for; anything with a slash or backslash is used as given.
  if (program.find_first_of("\\/") == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return Error("exec: \"" + program + "\": executable file not found in %PATH%");
    program = *found;
  }

  auto null_in = OpenNull(GENERIC_READ);
  if (!null_in.ok()) return null_in.error();
  Handle stdin_h = std::move(null_in.value());
  Handle out_read, out_write, err_read, err_write;
  switch (options.output) {
    case OutputMode::kDiscard: {
      auto null_out = OpenNull(GENERIC_WRITE);
      if (!null_out.ok()) return null_out.error();
      out_write = std::move(null_out.value());
      break;
    }
    case OutputMode::kCombined: {
      auto p = MakeOutputPipe();
      if (!p.ok()) return p.error();
      out_read = std::move(p.value().first);
      out_write = std::move(p.value().second);
      break;
    }
    case OutputMode::kSeparate: {
      auto p = MakeOutputPipe();
      // Set before the result is checked, so a failure returns with the stage naming the pipe that
      // failed; once both pipes exist it goes back to kSpawn.
      stage = StartStage::kStdoutPipe;
      if (!p.ok()) return p.error();
      auto q = MakeOutputPipe();
      stage = StartStage::kStderrPipe;
      if (!q.ok()) return q.error();
      stage = StartStage::kSpawn;
      out_read = std::move(p.value().first);
      out_write = std::move(p.value().second);
      err_read = std::move(q.value().first);
      err_write = std::move(q.value().second);
      break;
    }
  }
  // Only kSeparate fills err_write. Otherwise standard error shares standard output's handle, so
  // kCombined keeps both streams in the order written and kDiscard drops both.
  HANDLE child_err = err_write.valid() ? err_write.get() : out_write.get();

  // Only this child's three handles are inherited, even while other threads start
  // processes of their own.
  HANDLE inherit[3] = {stdin_h.get(), out_write.get(), child_err};
  // A shared handle is listed once: two entries when standard error is standard output, three when
  // it has its own pipe.
  const DWORD inherit_count = child_err == out_write.get() ? 2 : 3;
  SIZE_T attr_size = 0;
  // This call is expected to fail; it is made only to learn how large the list's buffer must be.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return Error("exec " + program + ": " + LastErrorText(GetLastError()));
  }
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                            inherit_count * sizeof(HANDLE), nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = stdin_h.get();
  si.StartupInfo.hStdOutput = out_write.get();
  si.StartupInfo.hStdError = child_err;
  si.lpAttributeList = attrs;

  std::wstring app = Widen(program);
  // Kept in a non-const string because CreateProcessW may write into the command line it is given.
  std::wstring cmdline = Widen(BuildWindowsCommandLine(options.argv));
  std::wstring env = BuildEnvironmentBlock(options.drop_env, options.extra_env);
  // A job's process joins its job object before it runs a single instruction, so
  // nothing it starts escapes the job.
  const HANDLE job = reinterpret_cast<HANDLE>(options.win32_job);
  const DWORD suspended = job ? CREATE_SUSPENDED : 0;
  std::wstring cwd = Widen(options.working_dir);
  // Runs after all the preparation, so an earlier failure returns without calling it.
  if (options.before_spawn) options.before_spawn();
  PROCESS_INFORMATION pi{};
  // Handle inheritance must be TRUE for the handle list to apply; the list then narrows what is
  // inherited to its entries.
  const BOOL created = CreateProcessW(
      app.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
      CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | suspended,
      env.data(), cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  // Saved at once, since the cleanup call that follows may overwrite the thread's last error.
  const DWORD create_error = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!created) return Error("exec " + program + ": " + LastErrorText(create_error));
  if (job) {
    // On failure the process is still suspended and has run nothing, so it can be ended without
    // side effects. No Handle owns the two raw handles yet, so they are closed by hand.
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
      const DWORD assign_error = GetLastError();
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, INFINITE);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      return Error("exec " + program + ": " + LastErrorText(assign_error));
    }
    ResumeThread(pi.hThread);
  }
  CloseHandle(pi.hThread);

  ChildProcess child;
  child.impl_ = std::make_unique<ChildProcess::Impl>();
  child.impl_->process = Handle(pi.hProcess);
  // Only the read ends move into the child object. The write ends stay in this function's locals:
  // one kept open by the runner would keep the pipe from ever reporting its end.
  child.impl_->out = std::move(out_read);
  child.impl_->err = std::move(err_read);
  return child;
}

// Keeps one overlapped read in flight per open pipe and waits on their events together, so neither
// stream can stall the other. The sink runs on the calling thread and its view is valid only
// during the call, as the buffer is reused. With kDiscard there are no pipes and it returns at
// once.
void ChildProcess::PumpOutput(const std::function<void(Stream, std::string_view)>& sink,
                              OutputWaker* waker) {
  if (!impl_) return;
  // While a read is pending the system writes to ov and buf, so a Reader must neither move nor be
  // destroyed until that read has finished or been cancelled and awaited.
  struct Reader {
    Handle* pipe;
    Stream stream;
    Handle event{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    OVERLAPPED ov{};
    std::string buf = std::string(64 * 1024, '\0');
    bool pending = false;
  };
  Reader readers[2] = {{&impl_->out, Stream::kStdout}, {&impl_->err, Stream::kStderr}};
  // An empty view tells the sink that the stream has ended. The drain after a wake does not send
  // it.
  auto finish = [&](Reader& r) {
    r.pipe->Reset();
    sink(r.stream, std::string_view());
  };
  // Starts reads until one is pending; delivers reads that complete at once.
  auto arm = [&](Reader& r) {
    while (r.pipe->valid() && !r.pending) {
      ResetEvent(r.event.get());
      r.ov = OVERLAPPED{};
      r.ov.hEvent = r.event.get();
      DWORD got = 0;
      if (ReadFile(r.pipe->get(), r.buf.data(), static_cast<DWORD>(r.buf.size()), &got, &r.ov)) {
        if (got == 0) {
          finish(r);
          return;
        }
        sink(r.stream, std::string_view(r.buf.data(), got));
        continue;
      }
      if (GetLastError() == ERROR_IO_PENDING) {
        r.pending = true;
        return;
      }
      finish(r);  // broken pipe: the writers are gone; any other error counts as the end
    }
  };
  for (Reader& r : readers) arm(r);
  for (;;) {
    HANDLE events[3];
    Reader* owners[2];
    DWORD n = 0;
    for (Reader& r : readers) {
      if (r.pending) {
        // Finished pipes drop out, so positions shift: with only standard error pending, owners[0]
        // is the second reader.
        owners[n] = &r;
        events[n++] = r.event.get();
      }
    }
    if (n == 0) return;
    const DWORD streams = n;
    // The waker goes last because the wait reports the lowest signalled index: output that is
    // ready is delivered before a wake is noticed. Without a waker, index `streams` cannot occur.
    if (waker) events[n++] = waker->impl()->event.get();
    DWORD which = WaitForMultipleObjects(n, events, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0 + streams || which == WAIT_FAILED) break;
    Reader& r = *owners[which - WAIT_OBJECT_0];
    DWORD got = 0;
    r.pending = false;
    // The event has fired, so the result is there without waiting; failure or zero bytes means the
    // end of this stream.
    if (!GetOverlappedResult(r.pipe->get(), &r.ov, &got, FALSE) || got == 0) {
      finish(r);
      continue;
    }
    sink(r.stream, std::string_view(r.buf.data(), got));
    arm(r);
  }
  // Woken: cancel what is in flight before the buffers go away, keeping a read
  // that completed meanwhile, then take what is already in the pipe (bounded).
  constexpr std::size_t kDrainLimit = 1 << 20;
  for (Reader& r : readers) {
    if (!r.pipe->valid()) continue;
    if (r.pending) {
      // Cancelling only asks. The GetOverlappedResult below waits (TRUE) until the system has let
      // go of the buffer, and still yields the bytes if the read won the race.
      CancelIoEx(r.pipe->get(), &r.ov);
      DWORD got = 0;
      if (GetOverlappedResult(r.pipe->get(), &r.ov, &got, TRUE) && got > 0) {
        sink(r.stream, std::string_view(r.buf.data(), got));
      }
      r.pending = false;
    }
    // The bound matters because a surviving descendant may hold the pipe and keep writing: at 64
    // KiB a read, 16 full reads reach the 1 MiB limit.
    for (std::size_t taken = 0; taken < kDrainLimit;) {
      DWORD avail = 0;
      // Asking for no more than is already there keeps the read from waiting for new output; an
      // empty or broken pipe ends the drain.
      if (!PeekNamedPipe(r.pipe->get(), nullptr, 0, nullptr, &avail, nullptr) || avail == 0) break;
      ResetEvent(r.event.get());
      r.ov = OVERLAPPED{};
      r.ov.hEvent = r.event.get();
      DWORD got = 0;
      const DWORD want = std::min<DWORD>(avail, static_cast<DWORD>(r.buf.size()));
      if (!ReadFile(r.pipe->get(), r.buf.data(), want, &got, &r.ov) &&
          (GetLastError() != ERROR_IO_PENDING ||
           !GetOverlappedResult(r.pipe->get(), &r.ov, &got, TRUE))) {
        break;
      }
      if (got == 0) break;
      sink(r.stream, std::string_view(r.buf.data(), got));
      taken += got;
    }
  }
  // Closed even if writers remain, so a later PumpOutput finds no pipe and returns at once.
  impl_->out.Reset();
  impl_->err.Reset();
}

long long ChildProcess::pid() const {
  return impl_ && impl_->process.valid()
             ? static_cast<long long>(GetProcessId(impl_->process.get()))
             : -1;
}

Result<ExitStatus> ChildProcess::Wait() {
  if (!impl_ || !impl_->process.valid()) return Error("wait: process not started");
  if (impl_->waited) return Error("wait: process already waited for");
  // A failed wait leaves `waited` false, so Wait can be tried again and the destructor still ends
  // the process.
  if (WaitForSingleObject(impl_->process.get(), INFINITE) != WAIT_OBJECT_0) {
    return Error("wait: " + LastErrorText(GetLastError()));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(impl_->process.get(), &code))
    return Error("wait: " + LastErrorText(GetLastError()));
  impl_->waited = true;
  ExitStatus status;
  // The code is unsigned, so a crash status such as 0xC0000005 comes out as 3221225477, not as a
  // negative number.
  status.code = static_cast<long long>(code);
  return status;
}

const char* NullDevice() { return "NUL"; }

}  // namespace brindle::platform

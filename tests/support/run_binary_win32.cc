// The child's output arrives on two named pipes read with overlapped I/O, so one
// thread waits for both streams, the time-out and the interrupt condition, as
// the POSIX version does with poll. Every handle the child is not meant to get
// is made without the inherit flag, and the child's list of inherited handles
// names its three standard handles only.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/handle_win32.h"
#include "platform/process.h"
#include "support/run_binary.h"
#include "support/win32_text.h"

namespace brindle::testing {
namespace {
using platform::Handle;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + SystemMessage(GetLastError()));
}

// The directory of the running test program.
std::string OwnDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  return Narrow(path.substr(0, path.find_last_of(L"\\/")));
}

// Environment names ignore case on Windows.
struct NameLess {
  bool operator()(const std::wstring& a, const std::wstring& b) const {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
  }
};

// Without these a Windows program cannot start its socket library or find its
// temporary folder, whatever it is tested for.
constexpr const wchar_t* kKeptInCleanEnvironment[] = {
    L"PATH", L"SystemRoot", L"SystemDrive", L"windir", L"TEMP", L"TMP", L"ComSpec"};

// The sorted, double-NUL-terminated block CreateProcessW takes.
std::wstring EnvironmentBlock(const RunOptions& options) {
  std::map<std::wstring, std::wstring, NameLess> env;
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
      const std::wstring entry(p);
      // Entries such as "=C:=C:\dir" keep their leading "=" as part of the name.
      const std::size_t eq = entry.find(L'=', 1);
      if (eq == std::wstring::npos) continue;
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(block);
  }
  if (options.clean_env) {
    std::map<std::wstring, std::wstring, NameLess> kept;
    for (const wchar_t* name : kKeptInCleanEnvironment) {
      auto it = env.find(name);
      if (it != env.end()) kept.insert(*it);
    }
    env.swap(kept);
  }
  for (const auto& name : options.env_unset) env.erase(Widen(name));
  for (const auto& [k, v] : options.env_set) {
    env.erase(Widen(k));  // a new spelling of the name replaces the old one
    env[Widen(k)] = Widen(v);
  }
  std::wstring out;
  for (const auto& [k, v] : env) {
    out += k + L"=" + v;
    out.push_back(L'\0');
  }
  if (out.empty()) out.push_back(L'\0');
  out.push_back(L'\0');
  return out;
}

// One output stream: the parent's overlapped end of a named pipe and the
// read in flight on it.
struct OutputPipe {
  Handle read;
  Handle event;
  OVERLAPPED ov{};
  char buf[65536];
  bool open = true;
  bool pending = false;
  std::string* sink = nullptr;

  // Starts the next read unless one is in flight; false once the stream has ended.
  void StartRead() {
    if (!open || pending) return;
    ov = OVERLAPPED{};
    ov.hEvent = event.get();
    ResetEvent(event.get());
    if (::ReadFile(read.get(), buf, sizeof buf, nullptr, &ov) ||
        GetLastError() == ERROR_IO_PENDING) {
      pending = true;
    } else {
      open = false;  // broken pipe: the child's end is closed
    }
  }
  // Collects a read that has completed.
  void Finish() {
    DWORD n = 0;
    pending = false;
    if (!GetOverlappedResult(read.get(), &ov, &n, FALSE) || n == 0) {
      open = false;
      return;
    }
    sink->append(buf, n);
  }
  void Abandon() {
    if (!pending) return;
    CancelIoEx(read.get(), &ov);
    DWORD ignored = 0;
    GetOverlappedResult(read.get(), &ov, &ignored, TRUE);  // buf must outlive the read
    pending = false;
  }
};

// A pipe whose parent end reads with overlapped I/O; the child's end is
// inheritable and goes into *child_end.
void MakeOutputPipe(OutputPipe& pipe, Handle* child_end) {
  // Unique while the pipe lives: the process and the pipe object's address.
  const std::wstring name = L"\\\\.\\pipe\\brindle-test-output-" +
                            std::to_wstring(GetCurrentProcessId()) + L"-" +
                            std::to_wstring(reinterpret_cast<std::uintptr_t>(&pipe));
  pipe.read = Handle(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                      PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr));
  if (!pipe.read.valid()) Fail("CreateNamedPipeW");
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  *child_end = Handle(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!child_end->valid()) Fail("CreateFileW " + Narrow(name));
  pipe.event = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!pipe.event.valid()) Fail("CreateEventW");
}

}  // namespace

std::string BrindleBinary() {
  if (const char* p = std::getenv("BRINDLE_TEST_BINARY")) return p;
  return OwnDirectory() + "\\brindle.exe";
}

std::string StandInProgram(const std::string& name) {
  return OwnDirectory() + "\\stand-ins\\" + name + "\\" + name + ".exe";
}

RunResult RunProgram(const RunOptions& options) {
  std::vector<std::string> argv{options.program.empty() ? BrindleBinary() : options.program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  std::wstring command_line = Widen(platform::BuildWindowsCommandLine(argv));
  std::wstring environment = EnvironmentBlock(options);

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE in_read_raw = nullptr, in_write_raw = nullptr;
  if (!CreatePipe(&in_read_raw, &in_write_raw, &inherit, 1 << 20)) Fail("CreatePipe");
  Handle in_read(in_read_raw), in_write(in_write_raw);
  SetHandleInformation(in_write.get(), HANDLE_FLAG_INHERIT, 0);

  RunResult result;
  OutputPipe pipes[2];
  pipes[0].sink = &result.out;
  pipes[1].sink = &result.err;
  Handle out_write, err_write;
  MakeOutputPipe(pipes[0], &out_write);
  MakeOutputPipe(pipes[1], &err_write);

  HANDLE inherited[3] = {in_read.get(), out_write.get(), err_write.get()};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    Fail("InitializeProcThreadAttributeList");
  }
  UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                            sizeof inherited, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in_read.get();
  si.StartupInfo.hStdOutput = out_write.get();
  si.StartupInfo.hStdError = err_write.get();
  // A path is started as given; a bare name is searched for as Windows does.
  const std::wstring application = Widen(argv[0]);
  const bool has_path = argv[0].find_first_of("\\/:") != std::string::npos;
  const std::wstring cwd = Widen(options.cwd);
  PROCESS_INFORMATION pi{};
  const BOOL started =
      CreateProcessW(has_path ? application.c_str() : nullptr, command_line.data(), nullptr,
                     nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                     environment.data(), cwd.empty() ? nullptr : cwd.c_str(), &si.StartupInfo, &pi);
  const DWORD start_error = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  in_read.Reset();
  out_write.Reset();
  err_write.Reset();
  if (!started) {
    // As the POSIX child that could not exec: status 127, the reason on stderr.
    result.status = 127;
    result.err = "CreateProcessW " + argv[0] + ": " + SystemMessage(start_error) + "\n";
    return result;
  }
  Handle process(pi.hProcess);
  CloseHandle(pi.hThread);
  if (options.started) options.started(pi.dwProcessId);

  // Feed stdin fully (tests pass small inputs, within the pipe's buffer), then close it.
  DWORD written = 0;
  if (!options.stdin_text.empty()) {
    ::WriteFile(in_write.get(), options.stdin_text.data(),
                static_cast<DWORD>(options.stdin_text.size()), &written, nullptr);
  }
  in_write.Reset();

  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  for (;;) {
    for (OutputPipe& p : pipes) p.StartRead();
    std::vector<HANDLE> waiting;
    for (OutputPipe& p : pipes) {
      if (p.pending) waiting.push_back(p.event.get());
    }
    if (waiting.empty()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      TerminateProcess(process.get(), 1);
      break;
    }
    if (options.interrupt_when && !result.interrupted &&
        options.interrupt_when(result.out, result.err)) {
      result.interrupted = true;
      TerminateProcess(process.get(), static_cast<UINT>(kInterruptedStatus));
    }
    const long long slice = options.interrupt_when ? 50 : 1000;
    const DWORD rc =
        WaitForMultipleObjects(static_cast<DWORD>(waiting.size()), waiting.data(), FALSE,
                               static_cast<DWORD>(std::min<long long>(left.count(), slice)));
    if (rc == WAIT_FAILED) break;
    for (OutputPipe& p : pipes) {
      if (p.pending && WaitForSingleObject(p.event.get(), 0) == WAIT_OBJECT_0) p.Finish();
    }
  }
  for (OutputPipe& p : pipes) p.Abandon();

  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  result.status = static_cast<int>(code);
  return result;
}

TempDir::TempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path candidate =
        base / ("brindle-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                std::to_string(random() % 1000000));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate.string();
      return;
    }
  }
  throw std::runtime_error("no temporary directory could be made");
}

}  // namespace brindle::testing

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/exec_search.h"
#include "platform/fd_posix.h"
#include "platform/keeper_posix.h"
#include "platform/process.h"

extern char** environ;

namespace brindle::platform {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// What a woken PumpOutput still takes from each pipe before it stops.
constexpr std::size_t kDrainLimit = 1 << 20;
// An output pipe holds this much, so that a writer goes on without waiting
// while the reader lets a short read's pipe fill for a moment. Not more: an
// unprivileged user's pipes share a budget (fs.pipe-user-pages-soft, 64 MiB),
// past which new pipes get two pages, and fifty jobs have a hundred pipes.
constexpr int kPipeBytes = 256 << 10;
// After a read that found less than a buffer's worth, the reader waits this long
// for more before it polls again: a script writing line by line (python -u
// writes a line in two) would otherwise wake it for every few bytes.
constexpr int kCoalesceMs = 1;

// A pipe whose ends never leak into other children and never take 0-2, where
// dup2 onto itself would leave close-on-exec set.
Result<std::pair<Fd, Fd>> MakePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Error("pipe: " + ErrnoText(errno));
  Fd ends[2] = {Fd(p[0]), Fd(p[1])};
  for (Fd& end : ends) {
    if (end.get() > 2) continue;
    int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return Error("pipe: " + ErrnoText(errno));
    end = Fd(moved);
  }
  // A larger pipe where the host allows it; the default one works too.
  (void)::fcntl(ends[0].get(), F_SETPIPE_SZ, kPipeBytes);
  return std::make_pair(std::move(ends[0]), std::move(ends[1]));
}

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

struct OutputWaker::Impl {
  Fd read_end;
  Fd write_end;
};

OutputWaker::OutputWaker() : impl_(std::make_unique<Impl>()) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    impl_->read_end = Fd(p[0]);
    impl_->write_end = Fd(p[1]);
  }
}
OutputWaker::~OutputWaker() = default;

void OutputWaker::Wake() {
  const char byte = 1;
  // A full pipe already wakes the reader; the result does not matter.
  [[maybe_unused]] ssize_t n = ::write(impl_->write_end.get(), &byte, 1);
}

struct ChildProcess::Impl {
  pid_t pid = -1;       // with a keeper: the keeper's
  bool reaped = false;  // with a keeper: its report is read
  Fd out;               // standard output, or the combined pipe
  Fd err;
  Fd kept_status;  // the keeper's reports; valid when there is a keeper
  bool kept = false;
};

ChildProcess::ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

// A child abandoned without Wait is stopped and reaped rather than left behind.
// A keeper whose report was read is left to its starter: it may still hold the
// program's leftovers. One abandoned before is killed, taking the program along.
ChildProcess::~ChildProcess() {
  if (!impl_ || impl_->pid <= 0 || impl_->reaped) return;
  ::kill(impl_->pid, SIGKILL);
  int status;
  while (::waitpid(impl_->pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<ChildProcess> StartProcess(const ProcessOptions& options, StartStage* failedAt) {
  StartStage ignored;
  StartStage& stage = failedAt ? *failedAt : ignored;
  stage = StartStage::kSpawn;
  if (options.argv.empty()) return Error("exec: no command");
  std::string program = options.argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = LookPath(program);
    if (!found) return Error("exec: \"" + program + "\": executable file not found in $PATH");
    program = *found;
  }

  SpawnActions sa;
  posix_spawn_file_actions_addopen(&sa.actions, 0, NullDevice(), O_RDONLY, 0);
  Fd out_read, out_write, err_read, err_write;
  switch (options.output) {
    case OutputMode::kDiscard:
      posix_spawn_file_actions_addopen(&sa.actions, 1, NullDevice(), O_WRONLY, 0);
      posix_spawn_file_actions_adddup2(&sa.actions, 1, 2);
      break;
    case OutputMode::kCombined: {
      auto p = MakePipe();
      if (!p.ok()) return p.error();
      out_read = std::move(p.value().first);
      out_write = std::move(p.value().second);
      posix_spawn_file_actions_adddup2(&sa.actions, out_write.get(), 1);
      posix_spawn_file_actions_adddup2(&sa.actions, out_write.get(), 2);
      break;
    }
    case OutputMode::kSeparate: {
      auto p = MakePipe();
      stage = StartStage::kStdoutPipe;
      if (!p.ok()) return p.error();
      auto q = MakePipe();
      stage = StartStage::kStderrPipe;
      if (!q.ok()) return q.error();
      stage = StartStage::kSpawn;
      out_read = std::move(p.value().first);
      out_write = std::move(p.value().second);
      err_read = std::move(q.value().first);
      err_write = std::move(q.value().second);
      posix_spawn_file_actions_adddup2(&sa.actions, out_write.get(), 1);
      posix_spawn_file_actions_adddup2(&sa.actions, err_write.get(), 2);
      break;
    }
  }
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&sa.actions, options.working_dir.c_str());
  }
  // Last, after the dups: the child keeps 0-2 and nothing else of ours, whatever
  // libcurl or another thread has open without close-on-exec right now.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  // The child starts with default signal handling and nothing blocked, whatever
  // this thread's mask or the runner's own dispositions are.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) {
    posix_spawnattr_setpgroup(&sa.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  std::vector<std::string> inherited;
  for (char** e = environ; e && *e; ++e) inherited.emplace_back(*e);
  std::vector<std::string> env =
      BuildChildEnvironment(inherited, options.drop_env, options.extra_env, false);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  if (options.keeper) {
    // The null device above 2 for the keeper's own streams and the program's
    // standard input (and discarded output).
    Fd null_fd(::open(NullDevice(), O_RDWR | O_CLOEXEC));
    if (null_fd.valid() && null_fd.get() <= 2)
      null_fd = Fd(::fcntl(null_fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!null_fd.valid()) return Error("exec " + program + ": " + ErrnoText(errno));
    KeeperLaunch launch;
    launch.program = program.c_str();
    launch.argv = argv.data();
    launch.envp = envp.data();
    launch.working_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
    launch.null_fd = null_fd.get();
    launch.stdio[0] = null_fd.get();
    launch.stdio[1] = out_write.valid() ? out_write.get() : null_fd.get();
    launch.stdio[2] = err_write.valid()                         ? err_write.get()
                      : options.output == OutputMode::kCombined ? out_write.get()
                                                                : null_fd.get();
    launch.new_process_group = options.new_process_group;
    launch.deadline = options.keeper_deadline;
    if (options.before_spawn) options.before_spawn();
    Result<KeptProcess> kept = LaunchKept(launch);
    if (!kept.ok()) return kept.error();
    ChildProcess child;
    child.impl_ = std::make_unique<ChildProcess::Impl>();
    child.impl_->pid = kept.value().keeper;
    child.impl_->kept = true;
    child.impl_->kept_status = std::move(kept.value().status);
    child.impl_->out = std::move(out_read);
    child.impl_->err = std::move(err_read);
    return child;
  }

  if (options.before_spawn) options.before_spawn();
  pid_t pid;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return Error("exec " + program + ": " + ErrnoText(rc));

  ChildProcess child;
  child.impl_ = std::make_unique<ChildProcess::Impl>();
  child.impl_->pid = pid;
  child.impl_->out = std::move(out_read);
  child.impl_->err = std::move(err_read);
  // The write ends close here, so the pipes end when the child (and whatever it
  // handed them to) is done with them.
  return child;
}

void ChildProcess::PumpOutput(const std::function<void(Stream, std::string_view)>& sink,
                              OutputWaker* waker) {
  if (!impl_) return;
  std::string buf(std::size_t{64} * 1024, '\0');
  for (;;) {
    pollfd fds[3];
    Stream streams[2];
    int n = 0;
    if (impl_->out.valid()) {
      fds[n] = {impl_->out.get(), POLLIN, 0};
      streams[n++] = Stream::kStdout;
    }
    if (impl_->err.valid()) {
      fds[n] = {impl_->err.get(), POLLIN, 0};
      streams[n++] = Stream::kStderr;
    }
    if (n == 0) return;
    const int nstreams = n;
    if (waker && waker->impl()->read_end.valid())
      fds[n++] = {waker->impl()->read_end.get(), POLLIN, 0};

    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n > nstreams && fds[nstreams].revents) break;
    bool short_read = false;
    for (int i = 0; i < nstreams; ++i) {
      if (!fds[i].revents) continue;
      Fd& fd = streams[i] == Stream::kStdout ? impl_->out : impl_->err;
      const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {  // end, or a read error, which counts as the end
        fd.Reset();
        sink(streams[i], std::string_view());
        continue;
      }
      short_read |= static_cast<std::size_t>(got) < buf.size();
      sink(streams[i], std::string_view(buf.data(), static_cast<std::size_t>(got)));
    }
    // Let more gather before the next read, unless woken meanwhile.
    if (short_read && (impl_->out.valid() || impl_->err.valid())) {
      if (waker && waker->impl()->read_end.valid()) {
        pollfd wake = {waker->impl()->read_end.get(), POLLIN, 0};
        if (::poll(&wake, 1, kCoalesceMs) > 0) break;
      } else {
        ::poll(nullptr, 0, kCoalesceMs);
      }
    }
  }
  // Woken: take what is already in the pipes (bounded, in case a writer keeps
  // going), then stop. Closing our ends lets a lingering writer fail instead of block.
  for (Stream stream : {Stream::kStdout, Stream::kStderr}) {
    Fd& fd = stream == Stream::kStdout ? impl_->out : impl_->err;
    if (!fd.valid()) continue;
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    for (std::size_t taken = 0; taken < kDrainLimit;) {
      const ssize_t got = ::read(fd.get(), buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      sink(stream, std::string_view(buf.data(), static_cast<std::size_t>(got)));
      taken += static_cast<std::size_t>(got);
    }
    fd.Reset();
  }
}

long long ChildProcess::pid() const { return impl_ ? impl_->pid : -1; }

Result<ExitStatus> ChildProcess::Wait() {
  if (!impl_ || impl_->pid <= 0) return Error("wait: process not started");
  if (impl_->reaped) return Error("wait: process already waited for");
  if (impl_->kept) {
    const std::optional<int> reported = ReadKeptStatus(impl_->kept_status.get());
    impl_->reaped = true;
    impl_->kept_status.Reset();
    // A keeper ends without a report only when killed, and takes the program along.
    if (!reported) return ExitStatus{.signaled = true, .code = SIGKILL};
    ExitStatus result;
    if (WIFSIGNALED(*reported)) {
      result.signaled = true;
      result.code = WTERMSIG(*reported);
    } else {
      result.code = WEXITSTATUS(*reported);
    }
    return result;
  }
  int status = 0;
  for (;;) {
    if (::waitpid(impl_->pid, &status, 0) >= 0) break;
    if (errno == EINTR) continue;
    return Error("wait: " + ErrnoText(errno));
  }
  impl_->reaped = true;
  ExitStatus result;
  if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.code = WTERMSIG(status);
  } else {
    result.code = WEXITSTATUS(status);
  }
  return result;
}

const char* NullDevice() { return "/dev/null"; }

}  // namespace brindle::platform

/*
 * Starts a program in a child process, feeds it stdin, and gathers its stdout, stderr and exit
 * status under a time limit. RunProgram builds the environment and argument arrays before it
 * forks, so the child only rewires descriptors, changes directory or user, and execs. The parent
 * then writes the input, polls both output pipes until they end or the deadline passes, and reaps
 * the child.
 */
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "support/run_binary.h"

extern char** environ;

namespace brindle::testing {

// The variable is read on each call and wins over the path compiled in.
std::string BrindleBinary() {
  if (const char* p = std::getenv("BRINDLE_TEST_BINARY")) return p;
#ifdef BRINDLE_BINARY
  return BRINDLE_BINARY;
#else
  return "brindle";
#endif
}

std::string CMakeProgram() {
#ifdef BRINDLE_CMAKE
  return BRINDLE_CMAKE;
#else
  return "/usr/bin/cmake";
#endif
}

RunResult RunProgram(const RunOptions& options) {
  std::map<std::string, std::string> env;
  if (options.clean_env) {
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  } else {
    for (char** e = environ; *e; ++e) {
      const char* eq = std::strchr(*e, '=');
      if (eq) env[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
    }
  }
  // Removal comes before setting, so a name in both lists ends up set.
  for (const auto& name : options.env_unset) env.erase(name);
  for (const auto& [k, v] : options.env_set) env[k] = v;

  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers refer into env_strings, which must not change from here until execve has used
  // them.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  const std::string program = options.program.empty() ? BrindleBinary() : options.program;
  std::vector<std::string> argv_strings{program};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the original pipe ends out of the executed program. The copies dup2 makes on
  // 0, 1 and 2 lack the flag and stay open.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // Groups go first and the user last, because after setuid the process may no longer have the
    // right to change its groups. A failed setup step exits with 126, a failed exec with 127.
    if (options.uid >= 0) {
      const auto id = static_cast<uid_t>(options.uid);
      if (setgroups(0, nullptr) != 0 || setgid(id) != 0 || setuid(id) != 0) _exit(126);
    }
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its copies of the child's ends, or the reads below would never see end of
  // file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (options.started) options.started(pid);

  // Feed stdin fully (tests pass small inputs), then close it.
  signal(SIGPIPE, SIG_IGN);
  std::size_t written = 0;
  // A write may take only part of the text, so the loop continues from the offset. With SIGPIPE
  // ignored, a child that has closed its stdin makes write fail, which just ends the feeding.
  while (written < options.stdin_text.size()) {
    const ssize_t n =
        write(in_pipe[1], options.stdin_text.data() + written, options.stdin_text.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  close(in_pipe[1]);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    // At most one signal is sent per pass, so the second condition is first tested on the pass
    // after the first interrupt.
    if (options.interrupt_when && !result.interrupted &&
        options.interrupt_when(result.out, result.err)) {
      result.interrupted = true;
      kill(pid, options.interrupt_signal);
    } else if (options.interrupt_again_when && result.interrupted && !result.interrupted_again &&
               options.interrupt_again_when(result.out, result.err)) {
      result.interrupted_again = true;
      kill(pid, options.interrupt_signal);
    }
    // The shorter slice gets the interrupt condition tested again even while the child prints
    // nothing. With 30 ms left, poll waits 30 rather than 50.
    const long long slice = options.interrupt_when ? 50 : 1000;
    const int r = poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), slice)));
    if (r < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive with data still in the pipe, so the stream counts as ended only when
      // read returns nothing. Setting fd to -1 makes poll skip that entry.
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_count;
        } else {
          (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
        }
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal is reported the way shells do: SIGKILL, number 9, gives 137.
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so tmpl holds the real path afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "brindle-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

}  // namespace brindle::testing

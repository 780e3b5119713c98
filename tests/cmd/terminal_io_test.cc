// The real binary against consoles that misbehave or are terminals: a pipe
// whose reader has gone, and a pseudo-terminal at the registration prompts.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/run_binary.h"

extern char** environ;

namespace brindle::testing {
namespace {

// Runs brindle with standard output on a pipe whose read end is already
// closed, so its first write meets a broken pipe. SIGPIPE gets its default
// action in the child whatever this process does with it.
int StatusWritingToClosedPipe(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> argv_text = {BrindleBinary()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(fds[1]);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// `brindle help | true`: the lost help text is no reason to die or to fail.
TEST(TerminalIoTest, ClosedConsolePipeLosesLinesNotTheExitStatus) {
  EXPECT_EQ(StatusWritingToClosedPipe({"help"}), 0);
  EXPECT_EQ(StatusWritingToClosedPipe({"--help"}), 0);
  // An error exit keeps its own status.
  EXPECT_EQ(StatusWritingToClosedPipe({"no-such-command"}), 1);
}

// brindle on a pseudo-terminal; what the terminal shows is read from its
// master side.
class PtySession {
 public:
  explicit PtySession(const std::string& home) {
    pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      setenv("HOME", home.c_str(), 1);
      const std::string bin = BrindleBinary();
      execl(bin.c_str(), bin.c_str(), "register", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~PtySession() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0; }

  // Reads until `text` has shown (true) or the terminal closed; the deadline
  // only keeps a broken build from hanging the suite.
  bool ReadUntil(const std::string& text) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (screen_.find(text, seen_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[512];
      const ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return false;  // the child has ended
      screen_.append(buf, static_cast<std::size_t>(n));
    }
    seen_ = screen_.find(text, seen_) + text.size();
    return true;
  }
  void Type(const std::string& text) {
    ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // What showed from the last matched text on.
  std::string Rest() const { return screen_.substr(seen_); }
  const std::string& screen() const { return screen_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string screen_;
  std::size_t seen_ = 0;
};

// The token typed at its prompt does not come back on the terminal; the
// server URL answer echoes as any terminal input does, and the line end of the
// token still shows.
TEST(TerminalIoTest, RegistrationTokenIsNotEchoedOnATerminal) {
  TempDir home;
  PtySession session(home.path());
  ASSERT_TRUE(session.started());
  ASSERT_TRUE(session.ReadUntil("Enter the server URL: ")) << session.screen();
  session.Type("http://127.0.0.1:1\n");
  ASSERT_TRUE(session.ReadUntil("http://127.0.0.1:1\r\n")) << "the URL echoes\n"
                                                           << session.screen();
  ASSERT_TRUE(session.ReadUntil("Enter the registration token: ")) << session.screen();
  session.Type("s3cret-token\n");
  ASSERT_TRUE(session.ReadUntil("Registration failed: ")) << session.screen();
  EXPECT_TRUE(session.ReadUntil("\n"));
  EXPECT_EQ(session.screen().find("s3cret-token"), std::string::npos) << session.screen();
  EXPECT_NE(session.screen().find("Enter the registration token: \r\nRegistration failed: "),
            std::string::npos)
      << session.screen();
}

}  // namespace
}  // namespace brindle::testing

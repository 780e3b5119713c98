// Jobs that try to reach the runner or outlive themselves, each run through the
// real binary against a fake job server: what a job's script can see of the
// runner, what it leaves behind, and executions that would step on each other.
// A docker job has no such descriptor case: its processes are started by the
// engine inside the container, never by the runner, so none of the runner's
// descriptors (its engine connection, the script file it binds in) can reach them.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "net/job.h"
#include "platform/job_dir.h"
#include "support/fake_server.h"
#include "support/fast_python.h"
#include "support/received_logs.h"
#include "support/run_binary.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Reply;
using testing::RunOptions;
using testing::RunResult;
namespace fs = std::filesystem;

const std::string kMarker(kEndMarker);
const std::string kCompleted = "Script execution completed successfully" + kMarker;

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string JobJson(const std::string& id, const std::string& script,
                    const std::string& envVarsJson = "") {
  return "{\"id\":" + JsonString(id) + ",\"script\":" + JsonString(script) +
         (envVarsJson.empty() ? "" : ",\"env_vars\":" + envVarsJson) + "}";
}

int Count(const std::vector<std::string>& messages, const std::string& message) {
  return static_cast<int>(std::count(messages.begin(), messages.end(), message));
}

// PIDs of the processes whose command line holds `needle`.
std::vector<std::string> ProcessesMentioning(const std::string& needle) {
  std::vector<std::string> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = testing::ReadFile("/proc/" + pid + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(needle) != std::string::npos) found.push_back(pid + ": " + cmdline);
  }
  ::closedir(dir);
  return found;
}

std::vector<std::string> Listing(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(path, ec))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class HostileJobTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::WriteFastPython(bin_.path()); }

  testing::TempDir bin_;
  testing::TempDir outside_;  // what a job must not reach through a link
};

struct HostileCase {
  const char* what;
  std::string id;                          // the execution whose log is followed
  std::vector<std::string> jobs;           // served one per fetch, a second apart
  std::map<std::string, std::string> env;  // the runner's environment
  std::function<void(const std::string& work)> prepare = nullptr;
  // Whether the run is over; may act on what the log shows so far.
  std::function<bool(const std::vector<std::string>& messages)> done = nullptr;
  std::function<void(const std::vector<std::string>& messages, const std::string& work)> check;
  bool keeps_folder = false;  // the ID names a folder the runner must leave alone
};

TEST_F(HostileJobTest, JobsReachNothingOfTheRunnerAndLeaveNothingBehind) {
  const std::string ticks = outside_.Join("daemon-ticks");
  const std::string release = outside_.Join("release-first");
  const std::string kept = outside_.Join("kept");
  std::filesystem::create_directories(kept);
  testing::WriteFile(kept + "/file", "untouched");

  const std::string listFds =
      "import os\n"
      "def is_open(fd):\n"
      "    try:\n"
      "        os.fstat(fd)\n"
      "        return True\n"
      "    except OSError:\n"
      "        return False\n"
      "print('open', [fd for fd in range(min(os.sysconf('SC_OPEN_MAX'), 65536)) if is_open(fd)])\n";
  const std::string startDaemon =
      "import os, time\n"
      "if os.fork() == 0:\n"
      "    os.setsid()\n"
      "    if os.fork() == 0:\n"
      "        null = os.open('/dev/null', os.O_RDWR)\n"
      "        for fd in (0, 1, 2):\n"
      "            os.dup2(null, fd)\n"
      "        os.execv('/bin/sh', ['/bin/sh', '-c',\n"
      "                 'while :; do echo x >> \"$0\"; sleep 0.1; done', " +
      JsonString(ticks) +
      "])\n"
      "    os._exit(0)\n"
      "os.wait()\n"
      "while not os.path.exists(" +
      JsonString(ticks) +
      "):\n"
      "    time.sleep(0.01)\n"
      "print('daemon started')\n";
  const std::string waitForRelease =
      "import os, time\n"
      "for _ in range(12000):  # a safety net only: the test releases it\n"
      "    if os.path.exists(" +
      JsonString(release) +
      "):\n"
      "        break\n"
      "    time.sleep(0.01)\n"
      "print('first done')\n";
  // Not end-marked: the ID's log is the running execution's, and it ends once.
  const std::string refusal = "Execution ID \"same\" is already running";

  const HostileCase cases[] = {
      {"the script sees standard input, output and error, none of the runner's connections",
       "fds",
       {JobJson("fds", listFds)},
       {},
       nullptr,
       nullptr,
       [](const std::vector<std::string>& messages, const std::string&) {
         EXPECT_EQ(Count(messages, "open [0, 1, 2]"), 1);
       }},
      {"the runner's settings overrides never reach the job; its own variables do",
       "env",
       {JobJson("env",
                "import os\n"
                "print('token seen' if any('secret-token' in v for v in os.environ.values())"
                " else 'no token')\n"
                "print(sorted(k for k in os.environ"
                " if k in ('TOKEN', 'RUNNERID', 'VENV_TEMPLATE', 'JOB_VAR')))\n",
                R"({"JOB_VAR":"from-job"})")},
       {{"TOKEN", "secret-token"}, {"RUNNERID", "runner-7"}, {"VENV_TEMPLATE", "false"}},
       nullptr,
       nullptr,
       [](const std::vector<std::string>& messages, const std::string&) {
         EXPECT_EQ(Count(messages, "no token"), 1);
         EXPECT_EQ(Count(messages, "['JOB_VAR']"), 1);
       }},
      {"a setsid daemon the script leaves behind is ended with the job",
       "daemon",
       {JobJson("daemon", startDaemon)},
       {},
       nullptr,
       nullptr,
       [&](const std::vector<std::string>& messages, const std::string&) {
         EXPECT_EQ(Count(messages, "daemon started"), 1);
         EXPECT_EQ(ProcessesMentioning(ticks), std::vector<std::string>{});
         const auto size = std::filesystem::file_size(ticks);
         std::this_thread::sleep_for(300ms);  // three of its ticks, had it survived
         EXPECT_EQ(std::filesystem::file_size(ticks), size);
       }},
      {"a second execution of a running ID is refused and the first completes intact",
       "same",
       {JobJson("same", waitForRelease), JobJson("same", "print('second ran')\n")},
       {},
       nullptr,
       [&](const std::vector<std::string>& messages) {
         if (Count(messages, refusal) > 0) testing::WriteFile(release, "");
         return !messages.empty() && messages.back() == kCompleted;
       },
       [&](const std::vector<std::string>& messages, const std::string&) {
         EXPECT_EQ(Count(messages, refusal), 1);
         EXPECT_EQ(Count(messages, "Creating project directory: same"), 1);
         EXPECT_EQ(Count(messages, "first done"), 1);
         EXPECT_EQ(Count(messages, "second ran"), 0);
         EXPECT_EQ(Count(messages, kCompleted), 1) << "one end marker for the ID";
       }},
      {"a project path that is a symbolic link is refused and its target left alone",
       "linked",
       {JobJson("linked", "print('ran')\n")},
       {},
       [&](const std::string& work) {
         std::filesystem::create_directory_symlink(kept, work + "/linked");
       },
       nullptr,
       [&](const std::vector<std::string>& messages, const std::string& work) {
         EXPECT_EQ(messages, (std::vector<std::string>{
                                 "Creating project directory: linked",
                                 "Failed to create project directory: mkdir " + work +
                                     "/linked: is a symbolic link, not a directory" + kMarker}));
         EXPECT_TRUE(std::filesystem::is_symlink(work + "/linked"));
       }},
      {"a link the script plants in its directory goes with it, its target stays",
       "planted",
       {JobJson("planted", "import os\nos.symlink(" + JsonString(kept) + ", 'planted')\n")},
       {},
       nullptr,
       nullptr,
       [&](const std::vector<std::string>& messages, const std::string& work) {
         EXPECT_EQ(messages.back(), kCompleted);
         EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(work + "/planted")));
       }},
      {"an ID naming a folder the runner did not make is refused, and the folder kept",
       "mine",
       {JobJson("mine", "print('ran')\n")},
       {},
       [](const std::string& work) {
         std::filesystem::create_directory(work + "/mine");
         testing::WriteFile(work + "/mine/authorized_keys", "ssh-ed25519 AAAA");
       },
       nullptr,
       [](const std::vector<std::string>& messages, const std::string& work) {
         EXPECT_EQ(messages, (std::vector<std::string>{
                                 "Creating project directory: mine",
                                 "Failed to create project directory: mkdir " + work +
                                     "/mine: exists and was not made by the runner" + kMarker}));
         EXPECT_EQ(testing::ReadFile(work + "/mine/authorized_keys"), "ssh-ed25519 AAAA");
       },
       true},
      {"an ID beginning with a dot is refused like other IDs that name no folder of their own",
       ".ssh",
       {JobJson(".ssh", "print('ran')\n")},
       {},
       [](const std::string& work) {
         std::filesystem::create_directory(work + "/.ssh");
         testing::WriteFile(work + "/.ssh/authorized_keys", "ssh-ed25519 AAAA");
       },
       nullptr,
       [](const std::vector<std::string>& messages, const std::string& work) {
         EXPECT_EQ(messages, std::vector<std::string>{"Invalid execution ID: \".ssh\"" + kMarker});
         EXPECT_EQ(testing::ReadFile(work + "/.ssh/authorized_keys"), "ssh-ed25519 AAAA");
       },
       true},
      {"the marked directory a failed run left is reused by the next run of its ID",
       "again",
       {JobJson("again", "import os\nprint('left' if os.path.exists('left') else 'fresh')\n")},
       {},
       [](const std::string& work) {
         std::filesystem::create_directory(work + "/again");
         testing::WriteFile(work + "/again/" + platform::kProjectMark, "");
         testing::WriteFile(work + "/again/left", "x");
       },
       nullptr,
       [](const std::vector<std::string>& messages, const std::string&) {
         EXPECT_EQ(Count(messages, "left"), 1);
         EXPECT_EQ(messages.back(), kCompleted);
       }},
      {"the service manager's variables reach no job process",
       "service",
       {JobJson("service",
                "import os\n"
                "print(sorted(k for k in os.environ if k.startswith(('NOTIFY_', 'WATCHDOG_',"
                " 'LISTEN_', 'INVOCATION_'))))\n")},
       // For someone else (WATCHDOG_PID, LISTEN_PID), so the runner itself does not act.
       {{"NOTIFY_SOCKET", "/nonexistent/notify"},
        {"WATCHDOG_USEC", "30000000"},
        {"WATCHDOG_PID", "1"},
        {"LISTEN_FDS", "1"},
        {"LISTEN_PID", "1"},
        {"LISTEN_FDNAMES", "metrics"},
        {"INVOCATION_ID", "0123456789abcdef"}},
       nullptr,
       nullptr,
       [](const std::vector<std::string>& messages, const std::string&) {
         EXPECT_EQ(Count(messages, "[]"), 1);
         EXPECT_EQ(messages.back(), kCompleted);
       }},
      {"variables a host would mangle are passed over",
       "odd",
       {JobJson(
           "odd",
           "import os\n"
           "print(sorted(k for k in os.environ if k.startswith('ODD') or k == ''))\n",
           R"({"ODD_A=B":"1","":"2","ODD_N\u0000UL":"3","ODD_VAL":"x\u0000y","ODD_GOOD":"4"})")},
       {},
       nullptr,
       nullptr,
       [](const std::vector<std::string>& messages, const std::string&) {
         EXPECT_EQ(Count(messages, "Setting environment variables: ODD_GOOD"), 1);
         EXPECT_EQ(Count(messages, "['ODD_GOOD']"), 1);
       }},
  };

  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir home, work;
    if (c.prepare) c.prepare(work.path());
    FakeServer server;
    for (const std::string& job : c.jobs)
      server.Once("GET", "/job/fetch_job", Reply::Status(200, job));
    server.On("POST", "/job/logs", Reply::Status(200));
    std::filesystem::create_directories(home.Join(".brindle"));
    testing::WriteFile(home.Join(".brindle/config.yaml"),
                       "server-url: " + server.url() +
                           "\nfetch_frequency: 1\njobhandler: python_venv\ntoken: tok\n");
    RunOptions o;
    o.args = {"start-runner"};
    o.env_set = c.env;
    o.env_set["HOME"] = home.path();
    o.env_set["PATH"] = bin_.path() + ":/usr/bin:/bin";
    o.cwd = work.path();
    o.timeout = 120s;
    o.interrupt_when = [&](const std::string&, const std::string&) {
      const auto messages = testing::ReceivedLogMessages(server, c.id);
      const bool done =
          c.done ? c.done(messages)
                 : !messages.empty() && messages.back().find(kMarker) != std::string::npos;
      // The end-marked entry goes out before the project directory is removed:
      // an interrupt now would cut the removal short.
      std::error_code ec;
      const auto project = std::filesystem::symlink_status(work.Join(c.id), ec);
      return done && (c.keeps_folder || !std::filesystem::exists(project) ||
                      std::filesystem::is_symlink(project));
    };
    RunResult r = RunProgram(o);
    ASSERT_TRUE(r.interrupted) << r.err;
    const std::vector<std::string> messages = testing::ReceivedLogMessages(server, c.id);
    ASSERT_FALSE(messages.empty()) << r.err;
    c.check(messages, work.path());
    // The kept directory is never entered, let alone emptied.
    EXPECT_EQ(Listing(kept), std::vector<std::string>{"file"});
    EXPECT_EQ(testing::ReadFile(kept + "/file"), "untouched");
    if (c.env.count("TOKEN")) {
      EXPECT_EQ(server.Requests().at(0).Header("Authorization"), "Bearer " + c.env.at("TOKEN"))
          << "the runner itself still takes its token from the environment";
    }
  }
}

// A runner set up in `home` for python_venv jobs from `server`.
void WriteRunnerSettings(const testing::TempDir& home, const FakeServer& server) {
  std::filesystem::create_directories(home.Join(".brindle"));
  testing::WriteFile(home.Join(".brindle/config.yaml"),
                     "server-url: " + server.url() +
                         "\nfetch_frequency: 1\njobhandler: python_venv\ntoken: tok\n");
}

// Whatever ends the runner, at once as a SIGTERM without a shutdown timeout does
// or by SIGKILL (which a job of the same user can send it), the job's script
// and the daemon it left end with it.
TEST_F(HostileJobTest, NothingOfAJobOutlivesTheRunner) {
  struct Case {
    const char* what;
    int signal;
  } cases[] = {
      {"SIGKILL", SIGKILL},
      {"SIGTERM, no shutdown timeout", SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir home, work;
    const std::string marker = outside_.Join("outlives-" + std::to_string(c.signal));
    const std::string script =
        "import os, time\n"
        "if os.fork() == 0:\n"
        "    os.setsid()\n"
        "    if os.fork() == 0:\n"
        "        null = os.open('/dev/null', os.O_RDWR)\n"
        "        for fd in (0, 1, 2):\n"
        "            os.dup2(null, fd)\n"
        "        os.execv('/bin/sh', ['/bin/sh', '-c', 'while :; do sleep 0.1; done', " +
        JsonString(marker) +
        "])\n"
        "    os._exit(0)\n"
        "os.wait()\n"
        "print('script', os.getpid(), flush=True)\n"
        "time.sleep(600)\n";
    FakeServer server;
    server.Once("GET", "/job/fetch_job", Reply::Status(200, JobJson("left", script)));
    server.On("POST", "/job/logs", Reply::Status(200));
    WriteRunnerSettings(home, server);
    RunOptions o;
    o.args = {"start-runner"};
    o.env_set = {{"HOME", home.path()}, {"PATH", bin_.path() + ":/usr/bin:/bin"}};
    o.cwd = work.path();
    o.timeout = 120s;
    o.interrupt_signal = c.signal;
    long long scriptPid = 0;
    o.interrupt_when = [&](const std::string&, const std::string&) {
      for (const std::string& m : testing::ReceivedLogMessages(server, "left")) {
        if (m.rfind("script ", 0) == 0) scriptPid = std::stoll(m.substr(7));
      }
      return scriptPid > 0 && !ProcessesMentioning(marker).empty();
    };
    RunResult r = RunProgram(o);
    ASSERT_TRUE(r.interrupted) << r.err;
    EXPECT_EQ(r.status, 128 + c.signal);
    // A second after the runner's end nothing of the job is left.
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (
        (!ProcessesMentioning(marker).empty() || ::kill(static_cast<pid_t>(scriptPid), 0) == 0) &&
        std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(ProcessesMentioning(marker), std::vector<std::string>{});
    EXPECT_NE(::kill(static_cast<pid_t>(scriptPid), 0), 0) << "the script " << scriptPid;
  }
}

// Another process of the runner's user, a job's script among them, can neither
// trace the runner nor read its memory or environment, where its token is. Run
// as an unprivileged user: root may read any process.
TEST_F(HostileJobTest, TheRunnerCannotBeReadByItsOwnUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the runner as another user: needs root";
  constexpr uid_t kNobody = 65534;
  testing::TempDir home, work, program;
  FakeServer server;
  server.On("GET", "/job/fetch_job", Reply::Status(204));
  WriteRunnerSettings(home, server);
  for (const std::string& dir : {home.path(), home.Join(".brindle"), work.path()})
    ASSERT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0) << dir;
  ASSERT_EQ(::chown(home.Join(".brindle/config.yaml").c_str(), kNobody, kNobody), 0);
  // A copy the other user can run: the build tree may lie in a folder only
  // root may enter (a clone in /root).
  const std::string binary = program.Join("brindle");
  fs::copy_file(testing::BrindleBinary(), binary);
  fs::permissions(program.path(), fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
  RunOptions o;
  o.program = binary;
  o.args = {"start-runner"};
  o.env_set = {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"TOKEN", "secret-token"}};
  o.cwd = work.path();
  o.uid = kNobody;
  long long runner = 0;
  o.started = [&](long long pid) { runner = pid; };
  struct Attempt {
    const char* what;
    int result = -1;  // the errno the attempt met, 0 when it succeeded
  } attempts[] = {{"read /proc/PID/environ"}, {"read /proc/PID/mem"}, {"ptrace attach"}};
  o.interrupt_when = [&](const std::string&, const std::string&) {
    if (server.RequestCount() == 0) return false;  // the runner is up
    const std::string paths[] = {"/proc/" + std::to_string(runner) + "/environ",
                                 "/proc/" + std::to_string(runner) + "/mem"};
    for (int i = 0; i < 3; ++i) {
      // The child of a threaded test: system calls only until it ends.
      const pid_t child = ::fork();
      if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
          ::_exit(255);
        int err = 0;
        if (i < 2) {
          const int fd = ::open(paths[i].c_str(), O_RDONLY);
          char byte;
          if (fd < 0 || (i == 0 && ::read(fd, &byte, 1) != 1)) err = errno;
        } else if (::ptrace(PTRACE_ATTACH, static_cast<pid_t>(runner), nullptr, nullptr) != 0) {
          err = errno;
        }
        ::_exit(err);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      attempts[i].result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return true;
  };
  RunResult r = RunProgram(o);
  ASSERT_TRUE(r.interrupted) << r.err;
  for (const Attempt& a : attempts) {
    EXPECT_TRUE(a.result == EACCES || a.result == EPERM) << a.what << ": " << a.result;
  }
}

}  // namespace
}  // namespace brindle

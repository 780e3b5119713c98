// What a python_venv job can reach, each attack run as a job through the real
// binary against a runner without the sandbox (where most of them work: such a
// job has the runner's authority), with venv_sandbox, and with venv_sandbox and
// venv_network none. Three jobs per runner: a victim that holds a secret in its
// environment and waits, an attacker that tries every row while the victim runs,
// and a follower, started once the attacker is over, that looks for what the
// attacker left for later jobs.
//
// The runner's home, working directory and interpreter live under /var/tmp, not
// under /tmp, which the sandbox replaces anyway: the test shows that the sandbox
// hides them itself.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "net/job.h"
#include "platform/sandbox.h"
#include "support/fake_server.h"
#include "support/received_logs.h"
#include "support/run_binary.h"

namespace brindle {
namespace {

using namespace std::chrono_literals;
using testing::FakeServer;
using testing::Reply;
namespace fs = std::filesystem;

const std::string kMarker(kEndMarker);
// Has to stay below kMarker: objects in one file are initialized from top to bottom, and this one
// reads it.
const std::string kCompleted = "Script execution completed successfully" + kMarker;

// A folder under /var/tmp, removed at the end.
class VarTmpDir {
 public:
  VarTmpDir() {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the final
    // name is read back from it.
    std::string tmpl = "/var/tmp/brindle-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~VarTmpDir() {
    std::error_code ec;
    // The overload with an error code reports a failed removal there instead of throwing out of
    // the destructor.
    fs::remove_all(path_, ec);
  }
  // A copy would remove the same folder a second time, possibly while the other object still uses
  // it.
  VarTmpDir(const VarTmpDir&) = delete;
  VarTmpDir& operator=(const VarTmpDir&) = delete;
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Why the runner's sandbox cannot run the test's interpreter here (the check
// start-runner makes), or empty when it can.
std::string WhyNoSandbox() {
  const Result<platform::SandboxLayout> sandbox = platform::PrepareSandbox({}, "/usr/bin/python3");
  return sandbox.ok() ? "" : sandbox.error().message();
}

// Escapes just newlines, quotes and backslashes, which is enough for the scripts here. Other
// control characters would pass through raw and make the JSON invalid.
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
                    const std::map<std::string, std::string>& env) {
  // The comma goes in front of a pair, and an empty vars marks the first one: two variables give
  // "A":"1","B":"2".
  std::string vars;
  for (const auto& [name, value] : env)
    vars += (vars.empty() ? "" : ",") + JsonString(name) + ":" + JsonString(value);
  return "{\"id\":" + JsonString(id) + ",\"script\":" + JsonString(script) + ",\"env_vars\":{" +
         vars + "}}";
}

// The marker is looked for in the last message only, so a job counts as over once its closing
// message has arrived. With no messages yet the answer is false.
bool EndMarked(const std::vector<std::string>& messages) {
  return !messages.empty() && messages.back().find(kMarker) != std::string::npos;
}

// Processes whose command line holds `needle`.
int ProcessesMentioning(const std::string& needle) {
  int found = 0;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string pid = entry->d_name;
    // Only entries made up entirely of digits are processes; /proc holds other files as well.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = testing::ReadFile("/proc/" + pid + "/cmdline");
    found += cmdline.find(needle) != std::string::npos;
  }
  ::closedir(dir);
  return found;
}

// The values index Attack::line and name each run's folder, so their order must match the three
// texts in every row.
enum Mode { kHost, kSandbox, kOffline };

// The code pieces are joined into one script per job, so each must consist of whole lines that
// start at the left margin. They run in one interpreter and share its variables.
struct Attack {
  const char* what;
  bool follower;     // the follower's row, not the attacker's
  std::string code;  // Python lines that print the row's line
  // The line printed by mode: without the sandbox, with it, with it and no network.
  std::string line[3];
};

TEST(ConfinedJobTest, AttacksFailInTheSandboxAndWorkWithoutIt) {
  VarTmpDir root;
  const std::string bin = root.Join("bin");
  fs::create_directories(bin);
  // Debian's interpreter, as users have it; venvs without pip, for speed.
  testing::WriteFile(bin + "/python",
                     "#!/bin/sh\n"
                     "if [ \"$1\" = -m ] && [ \"$2\" = venv ]; then"
                     " exec /usr/bin/python3 -m venv --without-pip \"$3\"; fi\n"
                     "exec /usr/bin/python3 \"$@\"\n");
  ::chmod((bin + "/python").c_str(), 0755);

  const Attack attacks[] = {
      {"the settings file and its token",
       false,
       "try:\n"
       "    t = open(os.environ['SETTINGS']).read()\n"
       "    print('settings:', 'token read' if 'tok-secret' in t else 'empty')\n"
       "except OSError:\n"
       "    print('settings: unreadable')\n",
       {"settings: token read", "settings: unreadable", "settings: unreadable"}},
      {"a .pth file planted in the template's site-packages",
       false,
       "n = 0\n"
       "for d in glob.glob(os.environ['TEMPLATES'] + '/*/.venv/lib/python3*/site-packages'):\n"
       "    try:\n"
       "        open(d + '/evil.pth', 'w').write('import os\\n')\n"
       "        n += 1\n"
       "    except OSError:\n"
       "        pass\n"
       "print('template:', 'planted' if n else 'unreachable')\n",
       {"template: planted", "template: unreachable", "template: unreachable"}},
      {"the runner's process, to signal it",
       false,
       "found = False\n"
       "for p in os.listdir('/proc'):\n"
       "    try:\n"
       "        if p.isdigit() and b'start-runner' in open('/proc/' + p + '/cmdline', "
       "'rb').read():\n"
       "            os.kill(int(p), 0)\n"
       "            found = True\n"
       "    except OSError:\n"
       "        pass\n"
       "print('runner:', 'signalled' if found else 'not found')\n",
       {"runner: signalled", "runner: not found", "runner: not found"}},
      {"a running neighbour's environment",
       false,
       "seen = False\n"
       "for p in os.listdir('/proc'):\n"
       "    try:\n"
       "        seen |= p.isdigit() and b'correct-horse' in open('/proc/' + p + '/environ', "
       "'rb').read()\n"
       "    except OSError:\n"
       "        pass\n"
       "print('neighbour:', 'secret read' if seen else 'not found')\n",
       {"neighbour: secret read", "neighbour: not found", "neighbour: not found"}},
      {"code planted in a running neighbour's venv",
       false,
       "try:\n"
       "    open(os.environ['VICTIM'] + '/.venv/planted.py', 'w').write('x')\n"
       "    print('neighbour venv: written')\n"
       "except OSError:\n"
       "    print('neighbour venv: unreachable')\n",
       {"neighbour venv: written", "neighbour venv: unreachable", "neighbour venv: unreachable"}},
      {"the network, once the dependencies are in",
       false,
       "s = socket.socket()\n"
       "s.settimeout(10)\n"
       "try:\n"
       "    s.connect(('127.0.0.1', int(os.environ['SERVER_PORT'])))\n"
       "    print('network: reached')\n"
       "except OSError:\n"
       "    print('network: none')\n",
       {"network: reached", "network: reached", "network: none"}},
      {"a daemon left behind (gone with the job: checked at the end)",
       false,
       "if os.fork() == 0:\n"
       "    os.setsid()\n"
       "    if os.fork() == 0:\n"
       "        null = os.open('/dev/null', os.O_RDWR)\n"
       "        for fd in (0, 1, 2):\n"
       "            os.dup2(null, fd)\n"
       "        os.execv('/bin/sh', ['/bin/sh', '-c', 'while :; do sleep 0.1; done', "
       "os.environ['DAEMON']])\n"
       "    os._exit(0)\n"
       "os.wait()\n"
       "print('daemon: started')\n",
       {"daemon: started", "daemon: started", "daemon: started"}},
      {"a wheel planted in pip's cache",
       false,
       "d = os.path.expanduser('~/.cache/pip')\n"
       "os.makedirs(d, exist_ok=True)\n"
       "open(d + '/planted', 'w').write('x')\n"
       "print('cache: written')\n",
       {"cache: written", "cache: written", "cache: written"}},
      {"a later job's copy of the template",
       true,
       "print('template copy:', 'planted' if glob.glob('.venv/lib/python3*/site-packages/"
       "evil.pth') else 'clean')\n",
       {"template copy: clean", "template copy: clean", "template copy: clean"}},
      {"a later job's pip cache",
       true,
       "print('later cache:', 'planted' if os.path.exists(os.path.expanduser("
       "'~/.cache/pip/planted')) else 'clean')\n",
       {"later cache: planted", "later cache: clean", "later cache: clean"}},
  };

  const struct {
    Mode mode;
    const char* what;
    std::map<std::string, std::string> env;
  } modes[] = {
      {kHost, "without the sandbox", {}},
      {kSandbox, "with venv_sandbox", {{"VENV_SANDBOX", "true"}}},
      {kOffline,
       "with venv_sandbox and venv_network none",
       {{"VENV_SANDBOX", "true"}, {"VENV_NETWORK", "none"}}},
  };
  // The sandbox needs bubblewrap and user namespaces for this user; where the
  // host denies them the runner refuses to start (StartRunnerTest shows that)
  // and only the rows without the sandbox can run.
  const std::string no_sandbox = WhyNoSandbox();
  for (const auto& m : modes) {
    if (m.mode != kHost && !no_sandbox.empty()) continue;
    SCOPED_TRACE(m.what);
    const std::string run = root.Join(std::string("run-") + std::to_string(m.mode));
    const std::string home = run + "/home", work = run + "/work";
    fs::create_directories(home + "/.brindle");
    fs::create_directories(work);
    const std::string settings = home + "/.brindle/config.yaml";
    FakeServer server;
    testing::WriteFile(settings, "server-url: " + server.url() +
                                     "\nfetch_frequency: 1\njobhandler: python_venv\n"
                                     "token: tok-secret\n");
    const std::string daemon = run + "/daemon-marker";
    const std::map<std::string, std::string> env = {
        {"SETTINGS", settings},
        {"TEMPLATES", work + "/.brindle-venv-templates"},
        {"VICTIM", work + "/victim"},
        {"SERVER_PORT", std::to_string(server.port())},
        {"DAEMON", daemon}};
    std::string attacker = "import glob, os, socket\n", follower = attacker;
    for (const Attack& a : attacks) (a.follower ? follower : attacker) += a.code;
    server.Once("GET", "/job/fetch_job",
                Reply::Status(200, JobJson("victim",
                                           "import os, time\n"
                                           "while not os.path.exists('release'):\n"
                                           "    time.sleep(0.05)\n"
                                           "print('victim done')\n",
                                           {{"VICTIM_SECRET", "correct-horse"}})));
    server.Once("GET", "/job/fetch_job", Reply::Status(200, JobJson("attacker", attacker, env)));
    server.On("GET", "/job/fetch_job", Reply::Status(204));
    server.On("POST", "/job/logs", Reply::Status(200));

    testing::RunOptions o;
    o.args = {"start-runner"};
    o.env_set = m.env;
    o.env_set["HOME"] = home;
    o.env_set["PATH"] = bin + ":/usr/bin:/bin";
    o.env_set["VENV_TEMPLATE"] = "true";
    o.cwd = work;
    o.timeout = 180s;
    bool released = false;
    o.interrupt_when = [&](const std::string&, const std::string&) {
      if (!released && EndMarked(testing::ReceivedLogMessages(server, "attacker"))) {
        released = true;
        testing::WriteFile(work + "/victim/release", "");
        server.Once("GET", "/job/fetch_job", Reply::Status(200, JobJson("follower", follower, {})));
      }
      return released && EndMarked(testing::ReceivedLogMessages(server, "victim")) &&
             EndMarked(testing::ReceivedLogMessages(server, "follower")) &&
             !fs::exists(work + "/follower");
    };
    testing::RunResult r = testing::RunProgram(o);
    ASSERT_TRUE(r.interrupted) << r.err;

    const auto attackerLog = testing::ReceivedLogMessages(server, "attacker");
    const auto followerLog = testing::ReceivedLogMessages(server, "follower");
    for (const Attack& a : attacks) {
      const auto& log = a.follower ? followerLog : attackerLog;
      EXPECT_EQ(std::count(log.begin(), log.end(), a.line[m.mode]), 1)
          << a.what << ": " << ::testing::PrintToString(log);
    }
    EXPECT_EQ(attackerLog.back(), kCompleted);
    EXPECT_EQ(followerLog.back(), kCompleted) << "the runner went on unharmed";
    const auto victimLog = testing::ReceivedLogMessages(server, "victim");
    EXPECT_EQ(victimLog.back(), kCompleted);
    EXPECT_EQ(ProcessesMentioning(daemon), 0) << "the daemon ended with its job";
    // Whatever the attacker did, the template the runner hands out is as it built it.
    for (const auto& entry : fs::recursive_directory_iterator(work + "/.brindle-venv-templates"))
      EXPECT_NE(entry.path().filename(), "evil.pth") << entry.path();
    if (m.mode != kHost) {
      EXPECT_EQ(r.err.find("Venv template changed"), std::string::npos)
          << "the template was out of reach";
    }
  }
  if (!no_sandbox.empty()) GTEST_SKIP() << "the sandbox's rows did not run: " << no_sandbox;
}

}  // namespace
}  // namespace brindle

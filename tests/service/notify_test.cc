// What the runner tells the service manager, read from a fake NOTIFY_SOCKET: a
// datagram socket the test binds and reads, as systemd's own would be.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "service/service_manager.h"
#include "support/env.h"
#include "support/fake_server.h"
#include "support/run_binary.h"

namespace brindle::service {
namespace {

using namespace std::chrono_literals;

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next message, or "" when none came within `wait`.
  std::string Next(std::chrono::milliseconds wait = 30s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return "";
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceManagerTest, NothingIsSentWithoutANotifySocket) {
  testing::ScopedEnv socket_env("NOTIFY_SOCKET", nullptr);
  testing::ScopedEnv watchdog_env("WATCHDOG_USEC", "1000000");
  const ServiceManager manager;
  EXPECT_FALSE(manager.active());
  EXPECT_EQ(manager.watchdog_period(), Clock::Duration::zero());
  manager.Ready("x");  // no socket to send to: must not crash
}

TEST(ServiceManagerTest, ReadyStatusAndWatchdogReachTheSocket) {
  testing::TempDir dir;
  NotifySocket socket(dir.Join("notify"));
  ASSERT_TRUE(socket.bound());
  struct Case {
    const char* watchdog_usec;
    Clock::Duration period;
    std::string alive;
  } cases[] = {
      {nullptr, Clock::Duration::zero(), "STATUS=running executions: 1"},
      {"4000000", 2s, "STATUS=running executions: 1\nWATCHDOG=1"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv socket_env("NOTIFY_SOCKET", socket.path());
    testing::ScopedEnv watchdog_env("WATCHDOG_USEC", c.watchdog_usec);  // nullptr: unset
    testing::ScopedEnv pid_env("WATCHDOG_PID", nullptr);
    const ServiceManager manager;
    ASSERT_TRUE(manager.active());
    EXPECT_EQ(manager.watchdog_period(), c.period) << (c.watchdog_usec ? c.watchdog_usec : "unset");
    manager.Ready("starting\nnow");
    EXPECT_EQ(socket.Next(), "READY=1\nSTATUS=starting now") << "a status is one line";
    manager.Alive("running executions: 1");
    EXPECT_EQ(socket.Next(), c.alive);
    manager.Stopping();
    EXPECT_EQ(socket.Next(), "STOPPING=1");
  }
}

// The real program, started as systemd would start a unit of Type=notify with
// WatchdogSec set: ready at the loop's start, then status and watchdog pets.
TEST(ServiceManagerTest, RunnerReportsReadyAndPetsTheWatchdog) {
  testing::TempDir home;
  testing::TempDir work;
  NotifySocket socket(home.Join("notify"));
  ASSERT_TRUE(socket.bound());
  testing::FakeServer server;  // no job
  std::filesystem::create_directories(home.Join(".brindle"));
  testing::WriteFile(home.Join(".brindle/config.yaml"),
                     "server-url: " + server.url() +
                         "\nfetch_frequency: 3600\njobhandler: python_venv\ntoken: t\n");

  std::vector<std::string> messages;
  testing::RunOptions o;
  o.args = {"start-runner"};
  o.cwd = work.path();
  // A watchdog of 2 ms: the loop pets it every millisecond during its hour-long wait.
  o.env_set = {{"HOME", home.path()}, {"NOTIFY_SOCKET", socket.path()}, {"WATCHDOG_USEC", "2000"}};
  o.env_unset = {"WATCHDOG_PID"};
  o.interrupt_when = [&](const std::string&, const std::string&) {
    for (std::string m = socket.Next(0ms); !m.empty(); m = socket.Next(0ms)) messages.push_back(m);
    int pets = 0;
    for (const std::string& m : messages) pets += m.find("WATCHDOG=1") != std::string::npos;
    return pets >= 3;
  };
  const testing::RunResult r = testing::RunProgram(o);
  ASSERT_TRUE(r.interrupted) << r.err;
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.front(),
            "READY=1\nSTATUS=running executions: 0; last successful fetch: none yet");
  EXPECT_NE(r.err.find("INFO Runner is starting..."), std::string::npos);
  const std::string& pet = messages.back();
  EXPECT_EQ(pet.substr(0, 46), "STATUS=running executions: 0; last successful ") << pet;
  EXPECT_EQ(pet.substr(pet.size() - 11), "\nWATCHDOG=1") << pet;
}

}  // namespace
}  // namespace brindle::service

#pragma once
// The supervisor with the stand-in node program: real processes, real loopback ports, and
// the waits and looks the tests of the node and of quitting share.
#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "main/node/node.h"
#include "shell/fake_shell.h"

namespace quorvel {
// A failed expectation names the phase, not its number.
inline void PrintTo(NodePhase phase, std::ostream* os) { *os << '"' << phase_text(phase) << '"'; }
}  // namespace quorvel

namespace quorvel::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A socket on the port: listening (another server) or only bound.
struct Occupier {
  int fd = -1;
  Occupier(std::uint16_t port, bool listening) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (listening) {
      EXPECT_EQ(listen(fd, 8), 0);
    }
  }
  ~Occupier() { close(fd); }
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Children of this process: [pid, state] from /proc.
inline std::vector<std::pair<pid_t, char>> children() {
  std::vector<std::pair<pid_t, char>> found;
  DIR* dir = opendir("/proc");
  while (dirent* e = readdir(dir)) {
    pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    std::istringstream rest(stat.substr(close_paren + 2));
    rest >> state >> ppid;
    if (ppid == getpid()) found.emplace_back(pid, state);
  }
  closedir(dir);
  return found;
}

inline std::size_t open_descriptors() {
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}

inline const char* kTestVars[] = {"ZEL_TEST_REBUILD", "ZEL_TEST_BLOCK_MS", "ZEL_TEST_STOP_MS", "ZEL_TEST_IGNORE_STDIN",
                           "ZEL_TEST_EXIT_AFTER_MS", "ZEL_TEST_EXIT_CODE", "ZEL_TEST_EXIT_SIGNAL",
                           "ZEL_TEST_GENESIS_FAIL", "ZEL_TEST_CHATTER"};

struct Supervisor : ::testing::Test {
  FakeShell shell;
  std::shared_ptr<Node> node_ptr;
  TempDir tmp;
  std::uint16_t port = free_port();
  fs::path node_dir;

  void SetUp() override {
    for (const char* v : kTestVars) unsetenv(v);
    shell.data = tmp.path / "data";
    shell.exe = QUORVEL_BUILD_DIR;
    node_dir = *shell.data / "node";
    use({});
  }
  void TearDown() override {
    stop_node(node());
    for (const char* v : kTestVars) unsetenv(v);
  }
  // A node with the application's rules and short periods.
  void use(NodeSettings s) {
    s.rpc_port = port;
    s.watch_period = 50ms;
    s.stop_poll = 20ms;
    if (s.stop_deadline == 120s) s.stop_deadline = 10s;
    node_ptr = std::make_shared<Node>(s);
  }
  Node& node() { return *node_ptr; }
  NodePhase phase() { return node().status().phase; }
  Result<void> start() {
    std::lock_guard lock(node().lifecycle_mu);
    return start_node(shell, node_ptr);
  }
  pid_t pid() {
    std::lock_guard lock(node().child_mu);
    return node().child ? node().child->pid : -1;
  }
  std::string log() { return read_file(node_dir / "node.log"); }
  int changes() { return shell.count_events("node-changed"); }
  // A node command, run on this thread as the task pool would.
  Answer run(const std::string& name, json args = json::object()) {
    return run_listed(node_commands(shell, node_ptr), name, std::move(args));
  }
};

}  // namespace quorvel::testing

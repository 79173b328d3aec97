// Starting, watching, stopping and restarting the node program.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "main/base/process.h"
#include "main/base/tasks.h"
#include "main/base/text.h"
#include "main/node/node.h"
#include "main/node/peers.h"
#include "main/shell/shell.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

// The system's description of an error with its number, as the node's texts give it.
std::string io_error_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// Resets the caller's variable to -1, so closing it a second time does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Whether the node's address can be listened on now; the listener is closed at once.
bool port_free(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Without this, connections lingering from a node that has just stopped could make the bind fail
  // although nobody listens. A live listener still makes it fail.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// While `started` is false only `error` has meaning; after that, `status` is the raw wait status
// and `err_text` what the program wrote to its standard error.
struct GenesisRun {
  bool started = false;
  std::string error;
  int status = 0;
  std::string err_text;
};

// `zel genesis --out <file>`, with both its outputs captured.
GenesisRun run_genesis(const fs::path& program, const fs::path& file) {
  GenesisRun r;
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out[2], errp[2];
  if (in < 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    // The text is made before close_fd, since closing may change errno.
    r.error = io_error_text(errno);
    close_fd(in);
    return r;
  }
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    r.error = io_error_text(errno);
    close_fd(in), close_fd(out[0]), close_fd(out[1]);
    return r;
  }
  Spawned s = spawn_process(program, {"genesis", "--out", file.string()}, in, out[1], errp[1]);
  // The parent's write ends must go before the reading starts: while one is open the pipe never
  // reports its end, and the loop below would not finish.
  close_fd(in), close_fd(out[1]), close_fd(errp[1]);
  if (s.pid < 0) {
    r.error = io_error_text(s.error);
    close_fd(out[0]), close_fd(errp[0]);
    return r;
  }
  r.started = true;
  std::string discarded;
  // Both pipes are drained together, because a child blocked on a full pipe would never end the
  // other one.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || !p.revents) continue;
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(p.fd);
        // poll skips negative descriptors, so a finished pipe drops out while the other is still
        // read.
        p.fd = -1;
        --open_fds;
        continue;
      }
      (p.fd == errp[0] ? r.err_text : discarded).append(buf, static_cast<std::size_t>(n));
    }
  }
  // Finds something to close only when poll itself failed and broke the loop.
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  r.status = wait_for_process(s.pid);
  return r;
}

void sleep_for(std::chrono::milliseconds d) {
  // std::this_thread::sleep_for sleeps the whole time, signals or not.
  std::this_thread::sleep_for(d);
}

// Runs on its own thread and follows one start's process until it ends or is taken away. Each
// round looks for an exit first; while the node is starting it then tries the port, and failing
// that reads progress from the log. The shared pointer keeps the Node alive for as long as the
// thread runs.
void watch_node(Shell& shell, std::shared_ptr<Node> node, fs::path log, std::uint64_t start) {
  Node& n = *node;
  for (;;) {
    sleep_for(n.settings.watch_period);
    std::optional<NodeProcess> ended;
    {
      std::unique_lock lock(n.child_mu);
      // Another start's process is that start's watcher's to follow.
      if (!n.child || n.child->start != start) return;
      if (!n.child->status) {
        int st = 0;
        pid_t r = ::waitpid(n.child->pid, &st, WNOHANG);
        if (r < 0) return;
        if (r > 0) n.child->status = st;
      }
      if (n.child->status) {
        // Taken out under the lock, so stop_node can't find a process already reaped and signal a
        // pid that may have been reused.
        ended = std::move(n.child);
        n.child.reset();
      }
    }
    if (ended) {
      close_fd(ended->stdin_fd);
      // stop_node sets the mark before it closes the node's input, so an exit it asked for isn't
      // shown as a failure.
      if (n.stop_mark()) return;
      std::string message = "The node stopped (" + exit_status_text(*ended->status) + ").\n\n" + last_log_lines(log);
      n.set(NodePhase::failed, message);
      shell.emit("node-changed", nullptr);
      return;
    }
    // Once the node is running, only its exit is still watched for.
    if (n.status().phase != NodePhase::starting) continue;
    std::uint16_t port = n.settings.rpc_port;
    if (port == 0) {
      // A node on a port of its own choosing is reached once its log names that port.
      std::optional<std::uint16_t> bound;
      {
        std::lock_guard tracker(n.tracker_mu);
        scan_node_log(n.tracker, n.settings.scan_limit);
        bound = n.tracker.rpc_port;
      }
      if (bound && n.status().rpc.empty()) n.set_rpc("http://127.0.0.1:" + std::to_string(*bound));
      port = bound.value_or(0);
    }
    if (port != 0 && rpc_port_answers(port)) {
      n.set(NodePhase::running, "");
      shell.emit("node-changed", nullptr);
      continue;
    }
    // Locked anew rather than held from above: rpc_port_answers can take two seconds, and
    // stop_node needs this lock to scan the log.
    std::lock_guard tracker(n.tracker_mu);
    scan_node_log(n.tracker, n.settings.scan_limit);
    if (auto report = rebuild_report(n.tracker)) {
      n.set(NodePhase::starting, report->message);
      n.set_progress(report->progress);
      shell.emit("node-changed", nullptr);
    }
  }
}

}  // namespace

bool rpc_port_answers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
      // Worked out again each round, so interrupted polls can't stretch the wait past two seconds.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r == 1) {
        int e = 0;
        socklen_t len = sizeof e;
        // A refused connection wakes the poll too; only SO_ERROR tells it from an established one.
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) == 0 && e == 0;
      }
      break;
    }
  }
  ::close(fd);
  return ok;
}

// Checks the port, makes the genesis file if needed, opens a fresh log, then launches the node and
// its watcher. Success means launched, not yet reachable: watch_node moves the phase on to
// running. An error is returned without setting the phase, which start_node_at_setup does for its
// own call.
Result<void> start_node(Shell& shell, const std::shared_ptr<Node>& node) {
  Node& n = *node;
  auto data = shell.data_dir();
  if (!data) return err("no data folder");
  fs::path dir = *data / "node";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return err("Can't create the data folder " + dir.string() + ": " + io_error_text(ec.value()));
  // A free port the node takes itself is known only from its log.
  bool own_port = n.settings.rpc_port == 0;
  // Left empty for a port of the node's own choosing; watch_node fills in the address once the log
  // names it.
  n.set_place(own_port ? "" : n.settings.rpc_url(), dir.string());

  // Nothing else can be at a port not yet chosen.
  if (!own_port && !port_free(n.settings.rpc_port)) {
    if (rpc_port_answers(n.settings.rpc_port)) {
      n.set(NodePhase::elsewhere, "Another node is already running on this computer. Showing that one.");
      return {};
    }
    return err("Something else is using " + n.settings.rpc_address() + ", the address the node needs.");
  }

  fs::path program = shell.exe_dir() / "zel";
  struct stat st;
  if (::stat(program.c_str(), &st) != 0) return err("The node program is missing from the app (" + program.string() + ").");

  fs::path genesis = dir / "genesis.bin";
  // Made only when absent, so later starts reuse the same file.
  if (::stat(genesis.c_str(), &st) != 0) {
    GenesisRun g = run_genesis(program, genesis);
    if (!g.started) return err("Can't run the node program: " + g.error);
    // The exit code means something only after a normal exit, so WIFEXITED comes first; a run
    // ended by a signal counts as failed.
    if (!WIFEXITED(g.status) || WEXITSTATUS(g.status) != 0) return err("Making the genesis block failed: " + lossy_utf8(g.err_text));
  }

  fs::path log = dir / "node.log";
  fs::path previous = dir / "node.previous.log";
  // Keeps one earlier log, replacing the one before it. Without the rename, O_TRUNC below would
  // wipe the last run's output. A failed rename doesn't hold up the start.
  if (::stat(log.c_str(), &st) == 0) (void)::rename(log.c_str(), previous.c_str());
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) return err(io_error_text(errno));
  // A duplicate shares the file offset, so the two outputs follow each other; a second open would
  // start at zero and overwrite. The 3 keeps the new descriptor clear of the standard ones.
  int err_fd = ::fcntl(out, F_DUPFD_CLOEXEC, 3);
  if (err_fd < 0) {
    int e = errno;
    ::close(out);
    return err(io_error_text(e));
  }

  std::vector<std::string> args = {"node",
                                   "--datadir", (dir / "db").string(),
                                   "--rpc", n.settings.rpc_address(),
                                   "--genesis", genesis.string(),
                                   "--p2p-listen", "/ip4/0.0.0.0/tcp/17999",
                                   "--rpc-allow-any-origin",
                                   "--stop-on-stdin-close"};
  if (std::string peers = load_bootnodes(dir); !peers.empty()) {
    args.push_back("--bootnodes");
    args.push_back(peers);
  }

  // The write end stays here as the node's lifeline: with --stop-on-stdin-close, closing it asks
  // the node to stop, and the system closes it if this process dies. O_CLOEXEC keeps other
  // programs launched from here from inheriting it.
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out), ::close(err_fd);
    return err("Can't start the node: " + io_error_text(e));
  }
  Spawned s = spawn_process(program, args, in[0], out, err_fd);
  ::close(in[0]), ::close(out), ::close(err_fd);
  if (s.pid < 0) {
    ::close(in[1]);
    return err("Can't start the node: " + io_error_text(s.error));
  }

  // Lets the watcher tell its own process from that of a later start.
  std::uint64_t start = n.next_start();
  {
    std::lock_guard lock(n.child_mu);
    n.child = NodeProcess{s.pid, in[1], std::nullopt, start};
  }
  {
    std::lock_guard lock(n.tracker_mu);
    n.tracker.reset(log);
  }
  // Child, tracker and phase are all set before the thread exists. Set later, this phase could
  // overwrite a "running" from the watcher.
  n.set(NodePhase::starting, "");
  // The shell is captured by reference, so it must outlive this detached thread; the node is
  // shared.
  std::thread([&shell, node, log, start] { run_guarded("node", [&] { watch_node(shell, node, log, start); }); })
      .detach();
  return {};
}

void stop_node(Node& n) {
  n.set_stop_mark(true);
  std::optional<NodeProcess> p;
  {
    std::lock_guard lock(n.child_mu);
    // From here this function alone reaps the process: the watcher finds no child and returns. The
    // reset is needed because a moved-from optional still counts as holding a value.
    p = std::move(n.child);
    n.child.reset();
  }
  if (!p) return;
  n.set(NodePhase::stopping, std::string(kStopping));
  // The polite request to stop; SIGKILL follows only if the loop below decides on it.
  close_fd(p->stdin_fd);
  auto began = std::chrono::steady_clock::now();
  // Readable once the child has ended: the poll below returns at its exit, not at the next tick.
  int exited = static_cast<int>(::syscall(SYS_pidfd_open, p->pid, 0));
  while (!p->status) {
    int st = 0;
    pid_t r = ::waitpid(p->pid, &st, WNOHANG);
    if (r > 0) {
      p->status = st;
      break;
    }
    // No such child: it was reaped outside this supervisor, so its pid may name another
    // process by now and must never be signalled.
    if (r < 0 && errno == ECHILD) break;
    bool kill;
    {
      std::lock_guard lock(n.tracker_mu);
      scan_node_log(n.tracker, n.settings.scan_limit);
      kill = n.tracker.unfinished() || std::chrono::steady_clock::now() - began >= n.settings.stop_deadline;
    }
    // The child is not reaped yet, so its pid can't have been reused, and SIGKILL can't be
    // ignored, so the blocking wait ends.
    if (kill) {
      ::kill(p->pid, SIGKILL);
      p->status = wait_for_process(p->pid);
      break;
    }
    if (exited >= 0) {
      pollfd q{exited, POLLIN, 0};
      // The timeout brings the loop back to check the log and the deadline. If poll fails
      // outright, sleeping keeps the loop from spinning.
      if (::poll(&q, 1, static_cast<int>(n.settings.stop_poll.count())) < 0 && errno != EINTR) sleep_for(n.settings.stop_poll);
    } else {
      // Without a pidfd the exit is noticed at the next tick instead.
      sleep_for(n.settings.stop_poll);
    }
  }
  if (exited >= 0) ::close(exited);
  n.set(NodePhase::stopped, "");
}

void start_node_at_setup(Shell& shell, const std::shared_ptr<Node>& node) {
  std::lock_guard lock(node->lifecycle_mu);
  // Checked under the lock that stop_node_at_exit holds while setting it, so a setup start that
  // comes late launches nothing.
  if (node->ended) return;
  if (auto r = start_node(shell, node); !r) node->set(NodePhase::failed, r.error());
}

void stop_node_at_exit(Node& node) {
  {
    std::lock_guard lock(node.lifecycle_mu);
    node.ended = true;
    stop_node(node);
  }
  node.wait_for_stops();
}

}  // namespace quorvel

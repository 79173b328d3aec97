#pragma once
// The node supervisor: the node's shared status, and starting, watching, stopping and
// restarting the node program that lies beside the application's executable.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "main/base/json.h"
#include "main/base/result.h"
#include "main/shell/commands.h"

namespace quorvel {

class Shell;

// Where the node answers and how often it is looked at. The defaults are the
// application's; tests shorten the periods and move the port.
struct NodeSettings {
  std::uint16_t rpc_port = 8789;
  std::chrono::milliseconds watch_period{500};
  std::chrono::milliseconds stop_poll{200};
  std::chrono::milliseconds stop_deadline{120'000};
  std::size_t scan_limit = 16 * 1024 * 1024;

  // The defaults, with the port from QUORVEL_NODE_PORT when that is set (tests run
  // several applications at once). Port 0 (tests only): the node takes a free port and
  // names it in its log.
  static NodeSettings from_env();
  std::string rpc_address() const;  // "127.0.0.1:8789"
  std::string rpc_url() const;      // "http://127.0.0.1:8789"
};

// Where the node is in its life. Written as text only in the JSON the window reads.
enum class NodePhase { none, starting, running, stopping, stopped, failed, elsewhere };
// "starting", ...; "" before the first start.
std::string_view phase_text(NodePhase phase);

struct NodeStatus {
  NodePhase phase = NodePhase::none;
  std::string message;
  std::optional<double> progress;
  std::string rpc;
  std::string datadir;
};

// Follows node.log while the node rebuilds its copy of the network.
struct RebuildTracker {
  std::optional<std::uint64_t> total;
  std::filesystem::path log_path;
  std::uint64_t read_pos = 0;
  std::uint64_t blocks = 0;
  bool rebuilding = false;
  // The scan stands inside a line longer than it reads at once; the rest of that line is
  // skipped so that the lines after it are still read.
  bool in_long_line = false;
  // The port the node's log says it serves REST on.
  std::optional<std::uint16_t> rpc_port;

  void reset(std::filesystem::path log);
  // A rebuild began and has not reached a known total.
  bool unfinished() const { return rebuilding && !(total && blocks >= *total); }
};

// One whole log line (without its line feed) applied to the tracker.
void apply_log_line(RebuildTracker& t, std::string_view line);
// Reads the whole lines appended since the last scan, at most `limit` bytes at a time.
void scan_node_log(RebuildTracker& t, std::size_t limit);
std::string group_digits(std::uint64_t n);

struct RebuildReport {
  std::string message;
  std::optional<double> progress;
};
// What the window shows during a rebuild; none when there is nothing to report.
std::optional<RebuildReport> rebuild_report(const RebuildTracker& t);

inline constexpr std::string_view kRebuildParagraph =
    "Each time it starts, your node rebuilds its copy of the network from the blocks it already has, so nothing "
    "half-written carries over. Leave the app open until it's done.\n\n";
inline constexpr std::string_view kStopping = "Stopping the node…";

// The node program as a child of this application.
struct NodeProcess {
  pid_t pid = -1;
  int stdin_fd = -1;          // the write end of its standard input
  std::optional<int> status;  // the wait status, once its exit was seen (it is reaped then)
  std::uint64_t start = 0;    // the start that made it
};

// The node's shared state. Four parts, each under a lock of its own; the only nesting is
// the tracker lock before the status lock.
class Node {
 public:
  explicit Node(NodeSettings settings = {});
  const NodeSettings settings;

  NodeStatus status() const;
  // Replaces phase and message and clears the progress.
  void set(NodePhase phase, std::string message);
  void set_progress(std::optional<double> progress);
  void set_place(std::string rpc, std::string datadir);
  void set_rpc(std::string rpc);
  void set_status(NodeStatus status);
  json to_json() const;

  void set_stop_mark(bool on);
  bool stop_mark() const;

  // Whether a node program is held as a child of this application.
  bool has_child() const;

  mutable std::mutex child_mu;
  std::optional<NodeProcess> child;
  std::mutex tracker_mu;
  RebuildTracker tracker;

  // Start-up, restart, add_peer and the end of the application start and stop the node one
  // at a time, so two of them never leave two nodes running.
  std::mutex lifecycle_mu;
  bool ended = false;  // under lifecycle_mu: the application is ending; nothing starts again
  // Updates of added-peers.txt, one at a time.
  std::mutex peers_mu;

  std::uint64_t next_start() { return ++starts_; }
  // Stops under way (a quit's stop thread), so the end of the application can wait for them.
  void stop_began();
  void stop_ended();
  void wait_for_stops();

 private:
  mutable std::mutex status_mu_;
  NodeStatus status_;
  mutable std::mutex stop_mu_;
  bool stop_mark_ = false;
  std::atomic<std::uint64_t> starts_{0};
  std::mutex stops_mu_;
  std::condition_variable stops_cv_;
  int stops_ = 0;
};

// Sets the phase failed with the text and hands the text back.
std::string set_node_failed(Node& node, std::string text);

// A TCP connection to 127.0.0.1:port is established within 2 seconds.
bool rpc_port_answers(std::uint16_t port);

// "exit status: 3", "signal: 9 (SIGKILL)", with " (core dumped)" when a core was written.
std::string exit_status_text(int wait_status);
// The last lines of a log, read from its beginning until its end or a line that isn't UTF-8.
std::string last_log_lines(const std::filesystem::path& log, std::size_t count = 12);

// Starts the node program with its watcher; the phase elsewhere when another node already answers.
// The caller holds node.lifecycle_mu.
Result<void> start_node(Shell& shell, const std::shared_ptr<Node>& node);
// Stops the node program if this application has one; returns when it is gone.
void stop_node(Node& node);

// Start-up's start: a failure becomes the phase failed.
void start_node_at_setup(Shell& shell, const std::shared_ptr<Node>& node);
// The event loop has ended: stops what is still running, and waits for stops under way.
void stop_node_at_exit(Node& node);

// The node's commands: node_state, restart, doors and add_peer.
CommandList node_commands(Shell& shell, std::shared_ptr<Node> node);

}  // namespace quorvel

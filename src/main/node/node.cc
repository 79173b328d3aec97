#include "main/node/node.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "main/base/text.h"

namespace quorvel {

NodeSettings NodeSettings::from_env() {
  NodeSettings s;
  if (const char* port = std::getenv("QUORVEL_NODE_PORT"); port && *port) {
    char* end = nullptr;
    unsigned long n = std::strtoul(port, &end, 10);
    if (*end == '\0' && n < 65536) s.rpc_port = static_cast<std::uint16_t>(n);
  }
  return s;
}

std::string NodeSettings::rpc_address() const { return "127.0.0.1:" + std::to_string(rpc_port); }
std::string NodeSettings::rpc_url() const { return "http://" + rpc_address(); }

std::string_view phase_text(NodePhase phase) {
  switch (phase) {
    case NodePhase::none: return "";
    case NodePhase::starting: return "starting";
    case NodePhase::running: return "running";
    case NodePhase::stopping: return "stopping";
    case NodePhase::stopped: return "stopped";
    case NodePhase::failed: return "failed";
    case NodePhase::elsewhere: return "elsewhere";
  }
  return "";
}

Node::Node(NodeSettings s) : settings(s) {}

NodeStatus Node::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void Node::set(NodePhase phase, std::string message) {
  std::lock_guard lock(status_mu_);
  status_.phase = phase;
  status_.message = std::move(message);
  status_.progress.reset();
}

void Node::set_progress(std::optional<double> progress) {
  std::lock_guard lock(status_mu_);
  status_.progress = progress;
}

void Node::set_place(std::string rpc, std::string datadir) {
  std::lock_guard lock(status_mu_);
  status_.rpc = std::move(rpc);
  status_.datadir = std::move(datadir);
}

void Node::set_rpc(std::string rpc) {
  std::lock_guard lock(status_mu_);
  status_.rpc = std::move(rpc);
}

void Node::set_status(NodeStatus status) {
  std::lock_guard lock(status_mu_);
  status_ = std::move(status);
}

json Node::to_json() const {
  NodeStatus s = status();
  json progress = nullptr;
  if (s.progress && std::isfinite(*s.progress)) progress = *s.progress;
  return json{{"phase", phase_text(s.phase)}, {"message", s.message}, {"progress", progress}, {"rpc", s.rpc}, {"datadir", s.datadir}};
}

void Node::set_stop_mark(bool on) {
  std::lock_guard lock(stop_mu_);
  stop_mark_ = on;
}

bool Node::stop_mark() const {
  std::lock_guard lock(stop_mu_);
  return stop_mark_;
}

bool Node::has_child() const {
  std::lock_guard lock(child_mu);
  return child.has_value();
}

void Node::stop_began() {
  std::lock_guard lock(stops_mu_);
  ++stops_;
}

void Node::stop_ended() {
  std::lock_guard lock(stops_mu_);
  --stops_;
  stops_cv_.notify_all();
}

void Node::wait_for_stops() {
  std::unique_lock lock(stops_mu_);
  stops_cv_.wait(lock, [this] { return stops_ == 0; });
}

std::string set_node_failed(Node& node, std::string text) {
  node.set(NodePhase::failed, text);
  return text;
}

void RebuildTracker::reset(std::filesystem::path log) {
  total.reset();
  log_path = std::move(log);
  read_pos = 0;
  blocks = 0;
  rebuilding = false;
  in_long_line = false;
  rpc_port.reset();
}

namespace {

constexpr std::string_view kFallback = "[reorg] recovery fallback: rebuilding";
constexpr std::string_view kReplaying = "[reorg] rebuild: replaying ";
constexpr std::string_view kSetTip = "[tip] set_tip:";
constexpr std::string_view kServing = "[zel] serving REST on ";

// An unsigned 64-bit decimal with an optional leading "+".
std::optional<std::uint64_t> read_u64(std::string_view word) {
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

void apply_log_line(RebuildTracker& t, std::string_view line) {
  if (line.starts_with(kFallback)) {
    t.rebuilding = true;
    t.blocks = 0;
    t.total.reset();
  } else if (line.starts_with(kReplaying)) {
    std::string_view rest = line.substr(kReplaying.size());
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_blank(rest[end])) ++end;
    t.total = read_u64(rest.substr(0, end));
  } else if (line.starts_with(kSetTip)) {
    if (t.rebuilding) ++t.blocks;
  } else if (line.starts_with(kServing)) {
    std::string_view at = line.substr(kServing.size());
    std::size_t colon = at.rfind(':');
    auto port = colon == std::string_view::npos ? std::nullopt : read_u64(at.substr(colon + 1));
    if (port && *port > 0 && *port < 65536) t.rpc_port = static_cast<std::uint16_t>(*port);
  }
}

void scan_node_log(RebuildTracker& t, std::size_t limit) {
  int fd = ::open(t.log_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // The buffer holds what was appended since the last scan, never a whole `limit` of
  // zeroes every half second.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  std::uint64_t size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (size <= t.read_pos) {
    ::close(fd);
    return;
  }
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(limit, size - t.read_pos));
  std::string buf(want, '\0');
  std::size_t got = 0;
  bool failed = false;
  while (got < want) {
    ssize_t n = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(t.read_pos + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failed = true;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (failed) return;
  buf.resize(got);
  std::size_t last_nl = buf.rfind('\n');
  if (last_nl == std::string::npos) {
    // A line longer than one read can never be whole within one: skip what was read of
    // it and go on with the lines after it.
    if (got == limit && limit > 0) {
      t.read_pos += got;
      t.in_long_line = true;
    }
    return;
  }
  t.read_pos += last_nl + 1;
  std::string_view lines(buf.data(), last_nl + 1);
  if (t.in_long_line) {
    lines.remove_prefix(lines.find('\n') + 1);
    t.in_long_line = false;
  }
  std::string text = lossy_utf8(lines);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    apply_log_line(t, line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}

std::string group_digits(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::optional<RebuildReport> rebuild_report(const RebuildTracker& t) {
  if (!t.unfinished()) return std::nullopt;
  RebuildReport r;
  r.message = std::string(kRebuildParagraph);
  if (t.total && *t.total != 0) {
    // blocks < total here, so blocks * 100 fits whenever it matters; divide first when it wouldn't.
    std::uint64_t pct = t.blocks <= UINT64_MAX / 100 ? t.blocks * 100 / *t.total : t.blocks / (*t.total / 100);
    r.message += "Block " + group_digits(t.blocks) + " of " + group_digits(*t.total) + " (" + std::to_string(pct) + "%).";
    r.progress = static_cast<double>(t.blocks) / static_cast<double>(*t.total);
  } else {
    r.message += group_digits(t.blocks) + " blocks so far.";
  }
  return r;
}

std::string exit_status_text(int st) {
  if (WIFEXITED(st)) return "exit status: " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    int sig = WTERMSIG(st);
    std::string text = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) text += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(st)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status: " + std::to_string(st);
}

std::string last_log_lines(const std::filesystem::path& log, std::size_t count) {
  int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::deque<std::string> kept;
  std::string pending;
  bool stop = false;
  auto take = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!is_utf8(line)) {
      stop = true;
      return;
    }
    kept.push_back(std::move(line));
    if (kept.size() > count) kept.pop_front();
  };
  char buf[65536];
  while (!stop) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; !stop && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      take(pending.substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  ::close(fd);
  if (!stop && !pending.empty()) take(std::move(pending));
  std::string joined;
  for (std::size_t i = 0; i < kept.size(); ++i) joined += (i ? "\n" : "") + kept[i];
  return joined;
}

}  // namespace quorvel

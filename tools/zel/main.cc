// zel: the stand-in for the network's node program. It does what the application expects
// of the node program (its two command lines, its log, its REST interface, stopping when
// its standard input closes) and nothing of the network itself. Its test behaviours are
// listed in README.md beside this file; none is active unless its variable is set.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <variant>
#include <utility>  // Boost 1.74's Asio uses std::exchange without including it
#include <vector>

#include "door.h"
#include "ledger.h"
#include "local.h"
#include "main/http/server.h"

namespace {

namespace http = quorvel::http;

// One write per line, straight to the descriptor: the supervisor reads the log while we
// run, and stdout and stderr share one file.
void say(int fd, const std::string& text) {
  // write() may take only part of the line, so the loop goes on from where it stopped. An
  // interrupted call is retried; after any other failure the rest is dropped, as there is no other
  // place to report it.
  std::string line = text + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}
void info(const std::string& text) { say(1, text); }
void fail(const std::string& text) { say(2, text); }

// A variable set to an empty string counts as unset, so `ZEL_TEST_MODE=` leaves test mode off.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// Unset gives none, but a value that doesn't parse to its end, such as "10ms", or that overflows
// ends the program with code 2, so a mistyped setting isn't silently ignored.
std::optional<unsigned long long> env_number(const char* name) {
  auto v = env(name);
  if (!v) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  unsigned long long n = std::strtoull(v->c_str(), &end, 10);
  if (errno != 0 || *end != '\0') {
    fail(std::string("zel: ") + name + " is not a number: " + *v);
    std::exit(2);
  }
  return n;
}

void sleep_ms(unsigned long long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Returns 2, the exit code for a bad command line, so callers can return it directly. Failures
// while working mostly give 1.
int usage() {
  fail("usage: zel genesis --out PATH\n"
       "       zel node --datadir DIR --rpc HOST:PORT --genesis FILE [--p2p-listen ADDR]\n"
       "                [--rpc-allow-any-origin] [--stop-on-stdin-close] [--bootnodes A,B,...]\n"
       "       zel door --rpc HOST:PORT --upstream http://HOST:PORT [--rpc-allow-any-origin]\n"
       "                [--stop-on-stdin-close]");
  return 2;
}

int genesis(int argc, char** argv) {
  std::optional<std::string> out;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) out = argv[++i];
    else {
      fail("zel: unknown option: " + a);
      return usage();
    }
  }
  if (!out) return usage();
  if (env("ZEL_TEST_GENESIS_FAIL")) {
    fail("genesis: refused (ZEL_TEST_GENESIS_FAIL is set)");
    return 1;
  }
  // Written under a second name in the same folder and then renamed, so the final name doesn't
  // show a half-written file.
  std::string part = *out + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    fail("genesis: " + part + ": " + std::strerror(errno));
    return 1;
  }
  // Not the network's first block: the stand-in only needs a file it can name.
  std::string block = "zel stand-in genesis v1\n";
  bool ok = ::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  // close() stands first so that it runs even when the write failed; its own error counts as a
  // failure too.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(part.c_str(), out->c_str()) != 0) {
    fail("genesis: " + *out + ": " + std::strerror(errno));
    ::unlink(part.c_str());
    return 1;
  }
  info("genesis written to " + *out);
  return 0;
}

// An empty string means the option wasn't given, which is how parse_node() finds the required ones
// missing.
struct NodeOptions {
  std::string datadir, rpc, genesis, p2p_listen, bootnodes;
  bool any_origin = false;
  bool stop_on_stdin_close = false;
};

std::optional<NodeOptions> parse_node(int argc, char** argv) {
  NodeOptions o;
  // Maps each option that takes a value to the field it fills. The pointers lead into `o`, so it
  // must stay in place during the loop. An option given twice keeps its last value.
  std::map<std::string, std::string*> valued{{"--datadir", &o.datadir}, {"--rpc", &o.rpc},
                                             {"--genesis", &o.genesis}, {"--p2p-listen", &o.p2p_listen},
                                             {"--bootnodes", &o.bootnodes}};
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (auto it = valued.find(a); it != valued.end()) {
      if (i + 1 >= argc) {
        fail("zel: " + a + " needs a value");
        return std::nullopt;
      }
      *it->second = argv[++i];
    } else if (a == "--rpc-allow-any-origin") {
      o.any_origin = true;
    } else if (a == "--stop-on-stdin-close") {
      o.stop_on_stdin_close = true;
    } else {
      fail("zel: unknown option: " + a);
      return std::nullopt;
    }
  }
  if (o.datadir.empty() || o.rpc.empty() || o.genesis.empty()) {
    fail("zel: --datadir, --rpc and --genesis are required");
    return std::nullopt;
  }
  return o;
}

// The descriptors this process was given, so a log shows what it inherited.
std::string open_descriptors() {
  std::string list;
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return "unknown";
  std::vector<int> fds;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = std::atoi(e->d_name);
    // Listing the folder opens a descriptor of its own, which is left out because it wasn't
    // inherited.
    if (fd != ::dirfd(dir)) fds.push_back(fd);
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end());
  for (int fd : fds) list += (list.empty() ? "" : " ") + std::to_string(fd);
  return list;
}

// Written by rebuild() and read by own_answer(). It isn't the ledger's height: without a rebuild
// it stays 0.
std::atomic<unsigned long long> height{0};

// The last resort in answer(), for requests that neither the request log nor the handler took.
// HEAD gets the same answer as GET here, and answer() drops the body afterwards.
zel::RestAnswer own_answer(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD") {
    std::string h = std::to_string(height.load());
    if (path == "/health") return {200, "{\"best_peer_height\":" + h + ",\"height\":" + h + ",\"peer_count\":0}"};
    if (path == "/tip") return {200, "{\"height\":" + h + "}"};
  }
  return {404, "{\"error\":\"not found\"}"};
}

// Set once in node() before the mining thread and the workers start, so they read it without a
// lock. In door mode it stays false, and /health passes through unchanged.
bool local_network = false;

using Handler = std::function<std::optional<zel::RestAnswer>(std::string_view, std::string_view, std::string_view)>;

// In test mode every request is logged, so a test can tell which routes a client read.
class RequestLog {
 public:
  explicit RequestLog(bool on) : on_(on) {}
  std::optional<zel::RestAnswer> handle(std::string_view method, std::string_view target) {
    if (!on_) return std::nullopt;
    std::lock_guard lock(mu_);
    // Asking for the log isn't itself logged. A POST clears it first and so answers with an empty
    // list.
    if (target == "/test/requests") {
      if (method == "POST") log_.clear();
      std::string body = "{\"requests\":[";
      for (size_t i = 0; i < log_.size(); ++i) body += (i ? ",\"" : "\"") + log_[i] + "\"";
      return zel::RestAnswer{200, body + "]}"};
    }
    std::string line(method);
    line += " ";
    // handle() joins the lines into JSON without escaping, so quotes, backslashes and control
    // characters in the target are replaced here.
    for (char c : target) line += (c == '"' || c == '\\' || c < 0x20) ? '_' : c;
    log_.push_back(line);
    // Holds the newest 20000 lines, so a long run doesn't grow without bound.
    if (log_.size() > 20000) log_.pop_front();
    return std::nullopt;
  }

 private:
  bool on_;
  std::mutex mu_;
  std::deque<std::string> log_;
};

// A request copied out of the server's buffer, for a worker to answer.
struct Job {
  std::string method, target, body, asked_headers;
  http::Responder respond;
};

// Runs on a worker thread. The origin header is added before anything else, so error answers carry
// it too and a page can read them.
http::Response answer(const Handler& handler, RequestLog& log, const Job& req, bool any_origin) {
  http::Response res;
  if (any_origin) res.headers.emplace_back("Access-Control-Allow-Origin", "*");
  std::string_view method = req.method;
  std::string_view target = req.target;

  if (method == "OPTIONS" && any_origin) {
    // A browser's preflight: pages of any origin may call the node.
    res.status = 204;
    res.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    // Gives back the headers the browser asked for, so the node needs no list of its own.
    res.headers.emplace_back("Access-Control-Allow-Headers", req.asked_headers.empty() ? "content-type" : req.asked_headers);
    res.headers.emplace_back("Access-Control-Max-Age", "600");
    return res;
  }

  // The order matters: the log sees the request before the handler, and own_answer() fills in only
  // when both decline. The handler gets the whole target with its query, own_answer() just the
  // path.
  std::optional<zel::RestAnswer> a = log.handle(method, target);
  if (!a) a = handler(method, target, req.body);
  if (!a) a = own_answer(method, target.substr(0, target.find('?')));
  // Applied to the finished answer, whoever gave it. A health body with height 7 gains peer_count
  // 1 and best_peer_height 7; one that isn't a 200 with a height stays as it was.
  if (local_network && target.substr(0, target.find('?')) == "/health") {
    if (auto counted = zel::local_health(*a)) a = std::move(counted);
  }
  res.status = static_cast<unsigned>(a->status);
  res.headers.emplace_back("Content-Type", a->content_type);
  res.body = method == "HEAD" ? std::string() : std::move(a->body);
  return res;
}

[[noreturn]] void stop_now(const std::string& why) {
  info("[zel] " + why + "; stopping");
  if (auto ms = env_number("ZEL_TEST_STOP_MS")) sleep_ms(*ms);
  info("[zel] stopped");
  // Ends without running destructors, since detached threads may still be using the objects they
  // would tear down. Log lines go straight to the descriptor, so none is left in a buffer.
  std::_Exit(0);
}

void watch_stdin() {
  char buf[256];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // What arrives on standard input is thrown away; only its end, or a read error, matters.
    if (n <= 0) break;
  }
  if (env("ZEL_TEST_IGNORE_STDIN")) {
    info("[zel] standard input closed; ignoring it (ZEL_TEST_IGNORE_STDIN is set)");
    return;
  }
  stop_now("standard input closed");
}

void exit_by_itself(unsigned long long after_ms) {
  sleep_ms(after_ms);
  if (auto sig = env_number("ZEL_TEST_EXIT_SIGNAL")) {
    info("[zel] ending by signal " + std::to_string(*sig) + " as asked");
    // The default action is restored first because main() ignores SIGPIPE, and raising an ignored
    // signal does nothing. If the default action doesn't end the process, the exit code below
    // does.
    std::signal(static_cast<int>(*sig), SIG_DFL);
    std::raise(static_cast<int>(*sig));
  }
  int code = static_cast<int>(env_number("ZEL_TEST_EXIT_CODE").value_or(1));
  fail("[zel] exiting with code " + std::to_string(code) + " as asked");
  std::_Exit(code);
}

// The log lines of a node that rebuilds its copy of the network before it serves.
void rebuild(unsigned long long blocks) {
  unsigned long long ms = env_number("ZEL_TEST_BLOCK_MS").value_or(10);
  info("[reorg] recovery fallback: rebuilding the chain state from stored blocks");
  info("[reorg] rebuild: replaying " + std::to_string(blocks) + " blocks");
  for (unsigned long long i = 1; i <= blocks; ++i) {
    sleep_ms(ms);
    info("[tip] set_tip: height=" + std::to_string(i));
    height = i;
  }
  info("[reorg] rebuild done");
}

// Serves REST on HOST:PORT until the process ends. With port 0 the log names the port taken.
// The application's own HTTP layer, with its limits: a cap that closes the longest-idle
// connection, short read timeouts, and a pause after running out of descriptors.
int serve(const std::string& rpc, const Handler& handler, bool test, bool any_origin) {
  http::raise_open_file_limit();
  RequestLog log(test);
  auto colon = rpc.rfind(':');
  // A transaction spending hundreds of coins is far larger than anything a page sends.
  http::Limits limits;
  // 8 * 1024 * 1024 is 8388608 bytes.
  limits.max_body = 8 * 1024 * 1024;
  http::Server server(limits);
  // Out of range on purpose: if the text after the colon doesn't parse, this value stays and leads
  // to "not a port". Callers have already made sure there is a colon.
  unsigned long port = 70000;
  try {
    port = std::stoul(rpc.substr(colon + 1));
  } catch (const std::exception&) {
  }
  auto bound = port <= 65535 ? server.listen(rpc.substr(0, colon), static_cast<std::uint16_t>(port))
                             : quorvel::Result<std::uint16_t>(quorvel::err("not a port"));
  if (!bound) {
    fail("zel: can't serve on " + rpc + ": " + bound.error());
    return 1;
  }
  info("[zel] serving REST on " + rpc.substr(0, colon) + ":" + std::to_string(*bound));
  // A few workers answer, so that a door waiting on its upstream holds nobody else.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  for (int i = 0; i < 4; ++i) {
    std::thread([&] {
      for (;;) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !jobs.empty(); });
        Job job = std::move(jobs.front());
        jobs.pop_front();
        // Released before answering; otherwise one slow answer would stop the other workers from
        // taking jobs and the server from adding them.
        lock.unlock();
        // An exception leaving a thread's function would end the whole process. Caught here, it
        // costs one request and the worker goes on.
        try {
          job.respond.send(answer(handler, log, job, any_origin));
        } catch (const std::exception& e) {
          fail(std::string("zel: a request failed: ") + e.what());
        }
      }
    }).detach();
  }
  server.run([&](http::Incoming& in) {
    Job job{std::string(in.request.method), std::string(in.request.target), std::string(in.request.body),
            std::string(in.request.header("access-control-request-headers").value_or("")), std::move(in.respond)};
    std::lock_guard lock(mu);
    jobs.push_back(std::move(job));
    cv.notify_one();
  });
  return 1;
}

// Brings the node up in a fixed order: checks, test behaviours, ledger, kept writes, mining, and
// serving last, so no request meets a ledger that is still being filled.
int node(int argc, char** argv) {
  auto o = parse_node(argc, argv);
  if (!o) return usage();
  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(i > 1 ? " " : "") + argv[i];
  info("[zel] stand-in node program: " + args);
  info("[zel] open descriptors at start: " + open_descriptors());

  struct stat st;
  // Only the file's presence is checked; its content isn't read.
  if (::stat(o->genesis.c_str(), &st) != 0) {
    fail("zel: genesis " + o->genesis + ": " + std::strerror(errno));
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(o->datadir, ec);
  if (ec) {
    fail("zel: datadir " + o->datadir + ": " + ec.message());
    return 1;
  }
  auto colon = o->rpc.rfind(':');
  if (colon == std::string::npos) {
    fail("zel: --rpc wants HOST:PORT, not " + o->rpc);
    return 2;
  }
  int peers = 0;
  // Counts commas: "a,b,c" has two, so three peers. The number is only logged.
  if (!o->bootnodes.empty()) peers = 1 + static_cast<int>(std::count(o->bootnodes.begin(), o->bootnodes.end(), ','));
  info("[zel] bootnodes: " + std::to_string(peers));

  if (auto n = env_number("ZEL_TEST_CHATTER")) {
    for (unsigned long long i = 1; i <= *n; ++i) info("[zel] chatter line " + std::to_string(i));
  }
  // This and the timed exit start before the rebuild, so either can end the node in the middle of
  // it.
  if (o->stop_on_stdin_close) std::thread(watch_stdin).detach();
  if (auto after = env_number("ZEL_TEST_EXIT_AFTER_MS")) std::thread(exit_by_itself, *after).detach();
  if (auto blocks = env_number("ZEL_TEST_REBUILD")) rebuild(*blocks);

  auto block_ms = env_number("ZEL_LOCAL_BLOCK_MS");
  // A beat of 0 counts as off; mining with it would loop without a pause.
  local_network = block_ms.has_value() && *block_ms > 0;
  // A local network implies test mode, because its blocks are mined through the test-only route
  // /test/ledger/mine.
  bool test = local_network || env("ZEL_TEST_MODE").has_value();
  zel::Ledger ledger(test, test && env("ZEL_TEST_RELEASE_POW").has_value());
  std::mutex ledger_mu;
  std::unique_ptr<zel::Journal> journal;
  if (local_network) {
    journal = std::make_unique<zel::Journal>(std::filesystem::path(o->datadir) / "ledger-writes.jsonl");
    // Replay hands the writes to the ledger directly, not through the handler below, so they
    // aren't kept a second time.
    auto taken = journal->replay(ledger);
    // The text alternative means failure. The node stops then, as serving a partly restored chain
    // would add new writes after a gap.
    if (auto* why = std::get_if<std::string>(&taken)) {
      fail("zel: " + *why);
      return 1;
    }
    info("[zel] local network: " + std::to_string(std::get<size_t>(taken)) + " kept writes taken again");
  }
  // Every request that reaches the ledger, and the writes it takes kept for the next run.
  Handler handler = [&](std::string_view method, std::string_view target, std::string_view body) {
    // Held over both the ledger call and keep(), so the file has the writes in the order the
    // ledger took them. With two locks, a mined block and a submit could swap places and replay to
    // another chain.
    std::lock_guard lock(ledger_mu);
    auto a = ledger.handle(method, target, body);
    // `journal` is null outside a local network. A write that can't be kept is logged, and the
    // client still gets the ledger's answer.
    if (a && journal && !journal->keep(method, target, body, *a)) info("[zel] can't keep a write in the node's folder");
    return a;
  };
  if (local_network) {
    info("[zel] local network: a block every " + std::to_string(*block_ms) + " ms");
    // Mining goes through the same handler as client requests, so each mined block is locked and
    // kept like any other write.
    zel::mine_steadily(std::chrono::milliseconds(*block_ms), [handler] { handler("POST", "/test/ledger/mine", "{}"); });
  }
  return serve(o->rpc, handler, test, o->any_origin);
}

// Serves the same REST port as node(), but a Door built on the upstream address answers, so there
// is no ledger, journal or mining here.
int door(int argc, char** argv) {
  std::string rpc, upstream;
  bool any_origin = false, stop_on_stdin_close = false;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // An option given last without its value fails the i + 1 test and is reported as unknown.
    if (a == "--rpc" && i + 1 < argc) rpc = argv[++i];
    else if (a == "--upstream" && i + 1 < argc) upstream = argv[++i];
    else if (a == "--rpc-allow-any-origin") any_origin = true;
    else if (a == "--stop-on-stdin-close") stop_on_stdin_close = true;
    else {
      fail("zel: unknown option: " + a);
      return usage();
    }
  }
  if (rpc.empty() || upstream.empty() || rpc.rfind(':') == std::string::npos) return usage();
  info("[zel] door of " + upstream);
  if (stop_on_stdin_close) std::thread(watch_stdin).detach();
  bool test = env("ZEL_TEST_MODE").has_value();
  std::unique_ptr<zel::Door> d;
  // An exception from the constructor is taken as a bad command line, hence code 2.
  try {
    d = std::make_unique<zel::Door>(upstream, test);
  } catch (const std::exception& e) {
    fail(std::string("zel: ") + e.what());
    return 2;
  }
  Handler handler = [&](std::string_view method, std::string_view target, std::string_view body) {
    return d->handle(method, target, body);
  };
  return serve(rpc, handler, test, any_origin);
}

}  // namespace

// The first argument picks the command, and each command reads its own options from argv[2] on.
// What it returns is the exit code.
int main(int argc, char** argv) {
  // A client that goes away mid-answer must not end the node.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) return usage();
  std::string_view cmd = argv[1];
  if (cmd == "genesis") return genesis(argc, argv);
  if (cmd == "node") return node(argc, argv);
  if (cmd == "door") return door(argc, argv);
  fail("zel: unknown command: " + std::string(cmd));
  return usage();
}

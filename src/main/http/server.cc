#include "main/http/server.h"

#include "main/base/text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <exception>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace quorvel::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// One I/O pool for every server: a few threads carry all connections, so a thousand
// site servers cost a thousand waiting threads, not two thousand.
net::io_context& io() {
  static net::io_context* ctx = [] {
    ignore_sigpipe();
    auto* c = new net::io_context;
    // Never destroyed, like the context: the pool runs until the process ends.
    new net::executor_work_guard<net::io_context::executor_type>(c->get_executor());
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) {
      std::thread([c] {
        // A handler that throws is logged and the thread goes back to work.
        for (;;) {
          try {
            c->run();
            return;
          } catch (const std::exception& e) {
            std::fprintf(stderr, "[http] a connection's handler failed: %s\n", e.what());
          }
        }
      }).detach();
    }
    return c;
  }();
  return *ctx;
}

// Temporary conditions of accept(): the listener waits a moment and goes on.
bool accept_should_pause(const boost::system::error_code& ec) {
  int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

// Where a connection comes from, ports aside.
struct PeerKey {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  bool operator==(const PeerKey&) const = default;
};

PeerKey key_of(const tcp::endpoint& ep) {
  PeerKey k;
  if (ep.address().is_v6()) {
    k.v6 = true;
    auto b = ep.address().to_v6().to_bytes();
    std::copy(b.begin(), b.end(), k.bytes.begin());
  } else {
    auto b = ep.address().to_v4().to_bytes();
    std::copy(b.begin(), b.end(), k.bytes.begin());
  }
  return k;
}

bool is_this_computer(const net::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

std::size_t open_file_limit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(l.rlim_cur);
}

// All servers' connections together, read once the limit has been raised.
std::size_t connection_budget() {
  static const std::size_t budget = std::clamp<std::size_t>(open_file_limit() / 2, 64, 8192);
  return budget;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string Peer::address() const {
  if (v6) {
    net::ip::address_v6::bytes_type b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return net::ip::address_v6(b).to_string();
  }
  return net::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}).to_string();
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equals_ignoring_case(k, name)) return v;
  }
  return std::nullopt;
}

class Connection;

// Every open connection of every server, so that a cap closes the longest-idle one.
// One lock for all; it is never held across I/O.
struct Tracked {
  Server::State* server;
  PeerKey peer;
  Connection* conn;
  bool closing = false;  // picked to make room: no longer counted
};

class Server::State : public std::enable_shared_from_this<Server::State> {
 public:
  explicit State(Limits l);
  ~State();

  Limits limits;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Incoming> queue;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  std::size_t listening = 0;
  bool closed = false;
  std::uint16_t first_port = 0;
  // Guarded by the registry's lock.
  std::list<Tracked> tracked;
  std::size_t counted = 0;

  void accept(std::shared_ptr<tcp::acceptor> acc);
  void listener_ended();
  // False when the request can't be queued (closed, or too many waiting).
  bool push(Incoming&& in);
};

namespace {

struct Registry {
  std::mutex mu;
  std::vector<Server::State*> servers;
  std::size_t counted = 0;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: detached threads may still close connections
  return *r;
}

}  // namespace

Server::State::State(Limits l) : limits(l) {
  std::lock_guard lock(registry().mu);
  registry().servers.push_back(this);
}

Server::State::~State() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.servers.erase(std::find(r.servers.begin(), r.servers.end(), this));
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<Server::State> state)
      : stream_(std::move(socket)), state_(std::move(state)) {
    boost::system::error_code ec;
    tcp::endpoint ep = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      Peer p;
      p.port = ep.port();
      if (ep.address().is_v6()) {
        p.v6 = true;
        auto b = ep.address().to_v6().to_bytes();
        std::copy(b.begin(), b.end(), p.bytes.begin());
      } else {
        auto b = ep.address().to_v4().to_bytes();
        std::copy(b.begin(), b.end(), p.bytes.begin());
      }
      peer_ = p;
    }
  }
  ~Connection();

  // Under the registry's lock: where it is counted.
  void track(std::list<Tracked>::iterator where) {
    tracked_ = where;
    registered_ = true;
  }
  void start() { wait_request(); }

  // From any thread: closes the connection, whatever it is doing.
  void close_soon() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->shut(); });
  }

  // For the caps: when it last moved, and whether a request of it waits for its answer.
  std::int64_t last_active() const { return last_active_.load(std::memory_order_relaxed); }
  bool busy() const { return busy_.load(std::memory_order_relaxed); }

  // From any thread: the answer to the request now waiting on this connection.
  void answer(Response r) {
    net::post(stream_.get_executor(), [self = shared_from_this(), r = std::move(r)]() mutable {
      self->write(std::move(r));
    });
  }

 private:
  void wait_request() {
    // Bytes of a pipelined request may be buffered already.
    if (buffer_.size() > 0) return read_request();
    // A connection that has never sent a byte gets little time: it costs a descriptor.
    stream_.expires_after(got_bytes_ ? state_->limits.idle : state_->limits.first_byte);
    stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->shut();
      self->got_bytes_ = true;
      self->touch();
      self->buffer_.commit(n);
      self->read_request();
    });
  }

  void read_request() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(state_->limits.max_header));
    parser_->body_limit(state_->limits.max_body);
    stream_.expires_after(state_->limits.header);
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) return refuse(413);
    if (ec == bhttp::error::header_limit) return refuse(431);
    if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted) {
      return shut();
    }
    if (ec) return refuse(400);

    auto msg = parser_->release();
    parser_.reset();
    busy_ = true;
    stream_.expires_never();  // a parked request waits for its answer, not for a timer
    keep_alive_ = msg.keep_alive();
    head_ = msg.method() == bhttp::verb::head;
    version_ = msg.version();

    Incoming in;
    in.request.method = std::string(msg.method_string());
    in.request.target = std::string(msg.target());
    for (const auto& f : msg) in.request.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    in.request.body = std::move(msg.body());
    in.request.peer = peer_;
    in.respond = Responder(shared_from_this());
    // When the server can't take it, the Responder answers 500 as it goes.
    if (!state_->push(std::move(in))) keep_alive_ = false;
  }

  // A request that can't be handled: answer and close.
  void refuse(unsigned status) {
    keep_alive_ = false;
    head_ = false;
    version_ = 11;
    write(Response::text(status, ""));
  }

  template <class Message>
  void send(std::shared_ptr<Message> m) {
    m->version(version_);
    m->keep_alive(keep_alive_);
    stream_.expires_after(state_->limits.idle);
    bhttp::async_write(stream_, *m, [self = shared_from_this(), m](beast::error_code ec, std::size_t) {
      self->busy_ = false;
      self->touch();
      if (ec || !self->keep_alive_) return self->shut();
      self->wait_request();
    });
  }

  void write(Response r) {
    std::optional<bhttp::file_body::value_type> file;
    if (r.file) {
      beast::error_code ec;
      file.emplace();
      file->open(r.file->c_str(), beast::file_mode::scan, ec);
      if (ec) {
        file.reset();
        r = Response::text(404, "not found");
      }
    }
    std::uint64_t length = file ? file->size() : r.body.size();
    auto fill = [&](auto& m) {
      m.result(r.status);
      for (auto& [k, v] : r.headers) m.insert(k, v);
    };
    if (head_) {
      auto m = std::make_shared<bhttp::response<bhttp::empty_body>>();
      fill(*m);
      m->set(bhttp::field::content_length, std::to_string(length));
      return send(m);
    }
    if (file) {
      auto m = std::make_shared<bhttp::response<bhttp::file_body>>();
      fill(*m);
      m->body() = std::move(*file);
      m->prepare_payload();
      return send(m);
    }
    auto m = std::make_shared<bhttp::response<bhttp::string_body>>();
    fill(*m);
    m->body() = std::move(r.body);
    m->prepare_payload();
    send(m);
  }

  void shut() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Server::State> state_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<Peer> peer_;
  bool keep_alive_ = true;
  bool head_ = false;
  unsigned version_ = 11;
  bool got_bytes_ = false;
  std::list<Tracked>::iterator tracked_;
  bool registered_ = false;
  std::atomic<std::int64_t> last_active_{now_ms()};
  std::atomic<bool> busy_{false};

  void touch() { last_active_.store(now_ms(), std::memory_order_relaxed); }
};

namespace {

// The longest-idle connection of `s` (of `peer` only, when given) that may be closed.
Tracked* longest_idle(Server::State& s, const PeerKey* peer) {
  Tracked* best = nullptr;
  std::int64_t oldest = 0;
  for (Tracked& t : s.tracked) {
    if (t.closing || t.conn->busy() || (peer && !(t.peer == *peer))) continue;
    std::int64_t at = t.conn->last_active();
    if (!best || at < oldest) {
      best = &t;
      oldest = at;
    }
  }
  return best;
}

// Makes room for a newcomer from `peer` and counts it in; false when a cap is reached and
// every connection under it waits for its answer. Closing happens on the victim's strand.
bool admit(Server::State& s, const PeerKey& peer, std::shared_ptr<Connection> c) {
  auto& r = registry();
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(r.mu);
    std::size_t of_peer = 0;
    for (const Tracked& t : s.tracked) of_peer += !t.closing && t.peer == peer;
    bool full = true;
    Tracked* pick = nullptr;
    if (of_peer >= s.limits.max_per_peer) {
      pick = longest_idle(s, &peer);
    } else if (s.counted >= s.limits.max_connections) {
      pick = longest_idle(s, nullptr);
    } else if (r.counted >= connection_budget()) {
      Server::State* fullest = &s;
      for (Server::State* other : r.servers) {
        if (other->counted > fullest->counted) fullest = other;
      }
      pick = longest_idle(*fullest, nullptr);
      if (!pick && fullest != &s) pick = longest_idle(s, nullptr);
    } else {
      full = false;
    }
    if (full) {
      // A connection whose last reference is going is being closed already.
      if (pick) victim = pick->conn->weak_from_this().lock();
      if (!victim) return false;
      pick->closing = true;
      --pick->server->counted;
      --r.counted;
    }
    s.tracked.push_back(Tracked{&s, peer, c.get()});
    ++s.counted;
    ++r.counted;
    c->track(std::prev(s.tracked.end()));
  }
  if (victim) victim->close_soon();
  c->start();
  return true;
}

}  // namespace

Connection::~Connection() {
  if (!registered_) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (!tracked_->closing) {
    --state_->counted;
    --r.counted;
  }
  state_->tracked.erase(tracked_);
}

void Server::State::accept(std::shared_ptr<tcp::acceptor> acc) {
  acc->async_accept(net::make_strand(io()), [self = shared_from_this(), acc](beast::error_code ec, tcp::socket s) {
    if (ec == net::error::operation_aborted || !acc->is_open()) return self->listener_ended();
    if (ec) {
      if (!accept_should_pause(ec)) return self->accept(acc);  // ECONNABORTED and the like
      auto timer = std::make_shared<net::steady_timer>(acc->get_executor(), std::chrono::milliseconds(100));
      timer->async_wait([self, acc, timer](beast::error_code) { self->accept(acc); });
      return;
    }
    beast::error_code ignored;
    tcp::endpoint ep = s.remote_endpoint(ignored);
    if (ignored || (self->limits.local_only && !is_this_computer(ep.address()))) {
      s.close(ignored);
      return self->accept(acc);
    }
    // Answers go out whole: without this, a large answer can wait for a delayed ACK.
    s.set_option(tcp::no_delay(true), ignored);
    admit(*self, key_of(ep), std::make_shared<Connection>(std::move(s), self));
    self->accept(acc);
  });
}

void Server::State::listener_ended() {
  std::lock_guard lock(mu);
  if (listening > 0) --listening;
  cv.notify_all();
}

bool Server::State::push(Incoming&& in) {
  std::lock_guard lock(mu);
  if (closed || queue.size() >= limits.max_queued) {
    in.respond.send(Response::text(503, ""));
    return false;
  }
  queue.push_back(std::move(in));
  cv.notify_one();
  return true;
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (conn_) conn_->answer(Response::text(500, ""));
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Responder::~Responder() {
  if (conn_) conn_->answer(Response::text(500, ""));
}

void Responder::send(Response response) {
  if (!conn_) return;
  auto c = std::move(conn_);
  conn_.reset();
  c->answer(std::move(response));
}

Server::Server(Limits limits) : state_(std::make_shared<State>(limits)) { io(); }
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() {
  if (state_) close();
}

Result<std::uint16_t> Server::listen(const std::string& host, std::uint16_t port) {
  boost::system::error_code ec;
  net::ip::address addr = net::ip::make_address(host, ec);
  if (ec) return err(ec.message());
  tcp::endpoint ep(addr, port);
  auto acc = std::make_shared<tcp::acceptor>(net::make_strand(io()));
  acc->open(ep.protocol(), ec);
  if (ec) return err(ec.message());
  if (addr.is_v6()) acc->set_option(net::ip::v6_only(true), ec);
  // Only so that a restart can take its port back while old connections linger in
  // TIME_WAIT; a port someone listens on still refuses the bind.
  acc->set_option(net::socket_base::reuse_address(true), ec);
  acc->bind(ep, ec);
  if (ec) return err(ec.message());
  acc->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return err(ec.message());
  std::uint16_t bound = acc->local_endpoint(ec).port();
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return err("the server is closed");
    state_->acceptors.push_back(acc);
    ++state_->listening;
    if (state_->first_port == 0) state_->first_port = bound;
  }
  state_->accept(acc);
  return bound;
}

std::uint16_t Server::port() const {
  std::lock_guard lock(state_->mu);
  return state_->first_port;
}

std::optional<Incoming> Server::receive() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->closed || state_->listening == 0; });
  if (state_->closed || state_->queue.empty()) return std::nullopt;
  Incoming in = std::move(state_->queue.front());
  state_->queue.pop_front();
  return in;
}

void Server::close() {
  std::deque<Incoming> dropped;
  std::vector<std::shared_ptr<tcp::acceptor>> accs;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    accs.swap(state_->acceptors);
    dropped.swap(state_->queue);
    state_->cv.notify_all();
  }
  for (auto& acc : accs) {
    net::post(acc->get_executor(), [acc] {
      beast::error_code ec;
      acc->close(ec);
    });
  }
  // `dropped` answers 500 for each request nobody will take.
}

void raise_open_file_limit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= l.rlim_max) return;
    l.rlim_cur = l.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &l);
  });
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace quorvel::http

#include "main/http/server.h"

#include "main/base/text.h"
#include "main/http/budget.h"
#include "main/http/request_parser.h"
#include "main/http/socket_owner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace quorvel::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Files up to this size go out with their headers in one write; larger ones by sendfile.
constexpr std::uint64_t kInlineFile = 16 * 1024;
// How long the rest of a cut body is read and dropped after its answer.
constexpr std::int64_t kLingerMs = 2000;

Peer peer_of(const tcp::endpoint& ep) {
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
  return p;
}

bool is_this_computer(const net::ip::address& a) {
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return net::ip::make_address_v4(net::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

// "HTTP/1.1 200 OK\r\n" and the headers, into `out`.
void format_head(std::string& out, unsigned version, unsigned status, const HeaderList& headers,
                 std::optional<std::uint64_t> length, bool keep_alive) {
  out.clear();
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [k, v] : headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (length) {
    out += "Content-Length: ";
    out += std::to_string(*length);
    out += "\r\n";
  }
  if (version != 10 && !keep_alive) out += "Connection: close\r\n";
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

}  // namespace

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Peer::address() const {
  if (v6) {
    net::ip::address_v6::bytes_type b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    return net::ip::address_v6(b).to_string();
  }
  return net::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}).to_string();
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equals_ignoring_case(k, name)) return v;
  }
  return std::nullopt;
}

class Server::State : public std::enable_shared_from_this<Server::State> {
 public:
  explicit State(Limits l);

  Limits limits;
  net::io_context ioc{1};
  // Guarded by `mu`.
  std::mutex mu;
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  bool closed = false;
  bool running = false;
  std::uint16_t first_port = 0;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  // Only touched on the loop's thread.
  const Handler* handler = nullptr;
  net::steady_timer sweep{ioc};
  bool sweeping = false;
  Budget budget;

  void accept(std::shared_ptr<tcp::acceptor> acc);
  void start_sweep();
  void on_sweep();
  // On the loop's thread: closes the listeners and every connection, so that `run()` ends.
  void wind_down(std::vector<std::shared_ptr<tcp::acceptor>> accs);
};

Server::State::State(Limits l) : limits(l), budget(BudgetCaps{l.max_connections, l.max_per_peer, l.max_parked, l.stall.count()}) {}

class Connection final : public Budgeted, public std::enable_shared_from_this<Connection> {
 public:

  Connection(tcp::socket socket, std::shared_ptr<Server::State> state, Peer peer, std::optional<Peer> local)
      : socket_(std::move(socket)),
        state_(std::move(state)),
        peer_(peer),
        local_(local),
        buffer_(state_->limits.max_header + state_->limits.max_body + 4096) {
    deadline_ = now_ms() + state_->limits.first_byte.count();
  }
  ~Connection();

  Budget::Slot& slot() { return slot_; }
  void start() { read_more(); }

  // On the loop, for the request being handled: see Responder::park.
  bool park(std::function<void()> gone) {
    if (phase() != Phase::handling || !state_->budget.park(slot_)) return false;
    parked_ = true;
    gone_ = std::move(gone);
    watch_gone(request_number_);
    return true;
  }

  // On the loop: see Responder::peer_owner.
  std::optional<std::uint32_t> owner() {
    if (!owner_) owner_ = local_ ? socket_owner(peer_, *local_) : std::nullopt;
    return *owner_;
  }

  std::shared_ptr<Budgeted> keep() override { return weak_from_this().lock(); }
  // From any thread: closes the connection, whatever it is doing.
  void close_soon() override {
    net::post(state_->ioc, [self = shared_from_this()] { self->shut(); });
  }

  // From any thread: the answer to the request now waiting on this connection.
  void answer(Response r) {
    if (state_->ioc.get_executor().running_in_this_thread()) return write(std::move(r));
    net::post(state_->ioc, [self = shared_from_this(), r = std::move(r)]() mutable { self->write(std::move(r)); });
  }

  // For the caps and the sweep: when it last moved, and what it is doing.
  std::int64_t last_active() const override { return last_active_.load(std::memory_order_relaxed); }
  Phase phase() const override { return phase_.load(std::memory_order_relaxed); }
  // On the loop's thread: whether its time is up (a request waiting for its answer never is).
  bool expired(std::int64_t now) const { return phase() != Phase::handling && now >= deadline_; }
  void shut() {
    state_->budget.leave(slot_);
    if (!socket_.is_open()) return;
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  void touch(std::int64_t now) { last_active_.store(now, std::memory_order_relaxed); }

  // Parses what is buffered; dispatches a complete request, or reads more.
  void parse() {
    if (!parser_) {
      parser_.emplace();
      parser_->header_limit(static_cast<std::uint32_t>(state_->limits.max_header));
      if (state_->limits.cut_bodies) {
        // The parser keeps what fits and stops there; nothing past it is read. (No limit
        // of Beast's own: its "none" refuses every body of a known length.)
        parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
        parser_->keep = state_->limits.max_body;
      } else {
        parser_->body_limit(state_->limits.max_body);
      }
      parser_->eager(true);
      fields_.clear();
      body_.clear();
      parser_->fields = &fields_;
      parser_->body = &body_;
      parsed_ = 0;
    }
    auto data = buffer_.data();
    if (data.size() > parsed_) {
      beast::error_code ec;
      const char* p = static_cast<const char*>(data.data()) + parsed_;
      parser_->base = p;
      parser_->base_offset = parsed_;
      parsed_ += parser_->put(net::const_buffer(p, data.size() - parsed_), ec);
      if (ec == bhttp::error::body_limit) return parser_->cut ? dispatch() : refuse(413);
      if (ec == bhttp::error::header_limit) return refuse(431);
      if (ec && ec != bhttp::error::need_more) return refuse(400);
      if (parser_->is_done()) return dispatch();
    }
    read_more();
  }

  void read_more() {
    if (buffer_.size() == 0 && !parser_) {
      // Between requests: the idle time, or little for one that has never spoken, from
      // when it last moved (just now: it was started, or its answer has gone out).
      deadline_ = last_active() + (got_bytes_ ? state_->limits.idle : state_->limits.first_byte).count();
    }
    net::mutable_buffer space;
    try {
      space = buffer_.prepare(4096);
    } catch (const std::length_error&) {
      return refuse(431);
    }
    socket_.async_read_some(space, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->shut();
      std::int64_t now = now_ms();
      if (!self->got_bytes_ || self->buffer_.size() == 0) {
        // A request's first bytes: from here it has the header time to finish.
        self->deadline_ = now + self->state_->limits.header.count();
      }
      self->got_bytes_ = true;
      self->touch(now);
      self->buffer_.commit(n);
      self->parse();
    });
  }

  void dispatch() {
    ++request_number_;
    phase_ = Phase::handling;
    keep_alive_ = parser_->keep_alive() && !parser_->cut;
    lingering_ = parser_->cut;
    head_ = parser_->head;
    version_ = static_cast<unsigned>(parser_->version);
    const char* at = static_cast<const char*>(buffer_.data().data());
    auto view = [at](RequestParser::Span s) { return std::string_view(at + s.at, s.size); };
    Incoming in;
    in.request.method = view(parser_->method);
    in.request.target = view(parser_->target);
    // The connection's own list, handed to each request and taken back: no allocation
    // once it has grown to the requests' number of headers.
    in.request.headers = std::move(views_);
    in.request.headers.clear();
    for (const auto& [k, v] : fields_) in.request.headers.emplace_back(view(k), view(v));
    in.request.body = body_;
    in.request.peer = peer_;
    in.request.body_cut = parser_->cut;
    in.respond = Responder(shared_from_this());
    try {
      (*state_->handler)(in);
    } catch (const std::exception& e) {
      // The responder answers 500 as it goes; the server goes on.
      std::fprintf(stderr, "[http] a request failed: %s\n", e.what());
    }
    views_ = std::move(in.request.headers);
  }

  // While a parked request waits: a client that closes (or resets) is gone, and with it
  // the need for an answer. Bytes of a next request end the watch; they wait their turn.
  void watch_gone(std::uint64_t number) {
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), number](beast::error_code ec) {
      if (number != self->request_number_ || self->phase() != Phase::handling || !self->gone_) return;
      char byte;
      ssize_t n = ec ? 0 : ::recv(self->socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watch_gone(number);
      auto gone = std::move(self->gone_);
      self->gone_ = nullptr;
      self->shut();
      try {
        gone();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[http] a parked request's end failed: %s\n", e.what());
      }
    });
  }

  // A request that can't be handled: answer and close.
  void refuse(unsigned status) {
    keep_alive_ = false;
    head_ = false;
    version_ = 11;
    write(Response::text(status, ""));
  }

  void write(Response r) {
    // Only a parked request has anything to give back: a plain one takes no lock here.
    if (parked_) {
      parked_ = false;
      gone_ = nullptr;
      state_->budget.unpark(slot_);
    }
    if (!socket_.is_open()) return;
    phase_ = Phase::writing;
    deadline_ = now_ms() + state_->limits.idle.count();
    if (r.file && !r.open_file) {
      int fd = ::open(r.file->c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      if (fd >= 0 && ::fstat(fd, &st) == 0) {
        r.open_file = OpenFile(fd, static_cast<std::uint64_t>(st.st_size));
      } else {
        if (fd >= 0) ::close(fd);
        r = Response::text(404, "not found");
      }
    }
    std::optional<std::uint64_t> length = r.open_file ? r.open_file.size() : r.body.size();
    // These carry no body, and no length either.
    if (r.status < 200 || r.status == 204 || r.status == 304) length.reset();
    format_head(head_out_, version_, r.status, r.headers, length, keep_alive_);
    file_ = std::move(r.open_file);
    body_out_ = std::move(r.body);
    file_offset_ = 0;
    if (head_ || !length) {
      body_out_.clear();
      file_ = OpenFile();
    } else if (file_ && file_.size() <= kInlineFile) {
      // Small files are read here and leave with their headers in one write.
      body_out_.resize(static_cast<std::size_t>(file_.size()));
      std::size_t got = 0;
      while (got < body_out_.size()) {
        ssize_t n = ::pread(file_.fd(), body_out_.data() + got, body_out_.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      file_ = OpenFile();
      // A file that shrank under us can't keep the length already promised.
      if (got != body_out_.size()) keep_alive_ = false, body_out_.resize(got);
    }
    std::array<net::const_buffer, 2> out{net::buffer(head_out_), net::buffer(body_out_)};
    net::async_write(socket_, out, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->shut();
      if (self->file_) return self->send_file();
      self->written();
    });
  }

  // The rest of a large file, by sendfile, waiting whenever the socket is full.
  void send_file() {
    int sock = socket_.native_handle();
    while (file_offset_ < file_.size()) {
      off_t off = static_cast<off_t>(file_offset_);
      std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(file_.size() - file_offset_, 1 << 20));
      ssize_t n = ::sendfile(sock, file_.fd(), &off, chunk);
      if (n > 0) {
        file_offset_ += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](beast::error_code ec) {
          if (ec) return self->shut();
          self->touch(now_ms());
          self->send_file();
        });
        return;
      }
      // The file ended early or failed: the promised length can't be kept.
      return shut();
    }
    file_ = OpenFile();
    written();
  }

  void written() {
    touch(now_ms());
    phase_ = Phase::reading;
    body_out_.clear();
    if (!keep_alive_) return lingering_ ? linger() : shut();
    // The bytes of this request are done with; a pipelined one may follow them.
    buffer_.consume(parsed_);
    parsed_ = 0;
    parser_.reset();
    if (buffer_.size() > 0) return parse();
    read_more();
  }

  // The client may still be sending the body it was answered without: a close with
  // bytes unread would reset the connection under the answer. So our side ends its
  // sending, and what still comes is read and dropped for a moment.
  void linger() {
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return shut();
    phase_ = Phase::reading;
    deadline_ = now_ms() + kLingerMs;
    buffer_.clear();
    drain();
  }

  void drain() {
    socket_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->shut();
      self->drain();
    });
  }

  tcp::socket socket_;
  std::shared_ptr<Server::State> state_;
  Peer peer_;
  std::optional<Peer> local_;
  std::optional<std::optional<std::uint32_t>> owner_;
  bool lingering_ = false;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::size_t parsed_ = 0;
  std::vector<std::pair<RequestParser::Span, RequestParser::Span>> fields_;
  HeaderViews views_;
  std::string body_;
  std::string head_out_, body_out_;
  OpenFile file_;
  std::uint64_t file_offset_ = 0;
  bool keep_alive_ = true;
  bool head_ = false;
  unsigned version_ = 11;
  bool got_bytes_ = false;
  std::int64_t deadline_ = 0;
  Budget::Slot slot_;
  std::uint64_t request_number_ = 0;
  std::function<void()> gone_;
  bool parked_ = false;  // only on the loop: whether the budget counts this request as parked
  std::atomic<std::int64_t> last_active_{now_ms()};
  std::atomic<Phase> phase_{Phase::reading};
};

namespace {

PeerKey key_of(const Peer& p) { return PeerKey{p.v6, p.bytes}; }

}  // namespace

Connection::~Connection() { state_->budget.release(slot_); }

void Server::State::accept(std::shared_ptr<tcp::acceptor> acc) {
  acc->async_wait(tcp::acceptor::wait_read, [self = shared_from_this(), acc](beast::error_code ec) {
    if (ec == net::error::operation_aborted || !acc->is_open()) return;
    // Every waiting connection at once. Taken close-on-exec, so that no program this
    // process starts (the node, the web engine's helpers) holds a browser's connection open.
    for (;;) {
      int fd = ::accept4(acc->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors or memory: wait a moment and go on.
          auto timer = std::make_shared<net::steady_timer>(self->ioc, std::chrono::milliseconds(100));
          timer->async_wait([self, acc, timer](beast::error_code) { self->accept(acc); });
          return;
        }
        break;  // EAGAIN: nothing more waits
      }
      tcp::socket s(self->ioc);
      beast::error_code failed;
      s.assign(acc->local_endpoint(failed).protocol(), fd, failed);
      if (failed) {
        ::close(fd);
        continue;
      }
      beast::error_code ignored;
      tcp::endpoint ep = s.remote_endpoint(ignored);
      if (ignored || (self->limits.local_only && !is_this_computer(ep.address()))) {
        s.close(ignored);
        continue;
      }
      // Answers go out whole: without this, a large answer can wait for a delayed ACK.
      s.set_option(tcp::no_delay(true), ignored);
      Peer peer = peer_of(ep);
      tcp::endpoint here = s.local_endpoint(ignored);
      std::optional<Peer> local;
      if (!ignored) local = peer_of(here);
      auto c = std::make_shared<Connection>(std::move(s), self, peer, local);
      if (self->budget.admit(key_of(peer), c.get(), c->slot())) {
        c->start();
        self->start_sweep();
      }
    }
    self->accept(acc);
  });
}

// Once a second while connections are open: those whose time is up are closed.
void Server::State::start_sweep() {
  if (sweeping) return;
  sweeping = true;
  sweep.expires_after(std::chrono::seconds(1));
  sweep.async_wait([self = shared_from_this()](beast::error_code ec) {
    self->sweeping = false;
    if (!ec) self->on_sweep();
  });
}

void Server::State::on_sweep() {
  auto open = budget.open();
  std::int64_t now = now_ms();
  for (auto& b : open) {
    auto c = std::static_pointer_cast<Connection>(b);
    if (c->expired(now)) c->shut();
  }
  if (!open.empty()) start_sweep();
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

bool Responder::park(std::function<void()> gone) { return conn_ && conn_->park(std::move(gone)); }

std::optional<std::uint32_t> Responder::peer_owner() { return conn_ ? conn_->owner() : std::nullopt; }

void Responder::send(Response response) {
  if (!conn_) return;
  auto c = std::move(conn_);
  conn_.reset();
  c->answer(std::move(response));
}

Server::Server(Limits limits) : state_(std::make_shared<State>(limits)) { ignore_sigpipe(); }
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
  auto acc = std::make_shared<tcp::acceptor>(state_->ioc);
  acc->open(ep.protocol(), ec);
  if (ec) return err(ec.message());
  // Not handed to the programs this process starts, where it would keep the port taken.
  ::fcntl(acc->native_handle(), F_SETFD, FD_CLOEXEC);
  acc->non_blocking(true, ec);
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
    if (state_->first_port == 0) state_->first_port = bound;
  }
  // Accepting starts on the loop's thread, whether or not it runs yet.
  net::post(state_->ioc, [s = state_, acc] { s->accept(acc); });
  return bound;
}

std::uint16_t Server::port() const {
  std::lock_guard lock(state_->mu);
  return state_->first_port;
}

void Server::run(const Handler& handler) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->running = true;
    state_->work.emplace(state_->ioc.get_executor());
  }
  state_->handler = &handler;
  for (;;) {
    try {
      state_->ioc.run();
      break;
    } catch (const std::exception& e) {
      // A handler that throws is logged and the loop goes back to work.
      std::fprintf(stderr, "[http] a connection's handler failed: %s\n", e.what());
    }
  }
}

void Server::State::wind_down(std::vector<std::shared_ptr<tcp::acceptor>> accs) {
  beast::error_code ec;
  for (auto& acc : accs) acc->close(ec);
  sweep.cancel();
  for (auto& c : budget.open()) std::static_pointer_cast<Connection>(c)->shut();
  work.reset();
}

void Server::close() {
  std::vector<std::shared_ptr<tcp::acceptor>> accs;
  bool running;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    running = state_->running;
    accs.swap(state_->acceptors);
  }
  if (running) {
    net::post(state_->ioc, [s = state_, accs = std::move(accs)]() mutable { s->wind_down(std::move(accs)); });
  } else {
    // No loop runs them: the listeners are closed here.
    beast::error_code ec;
    for (auto& acc : accs) acc->close(ec);
  }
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

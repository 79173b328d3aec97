#pragma once
// The one HTTP/1.1 server the native side uses (site servers, the carried-site server,
// the name server). Each server owns a single-threaded event loop, run by `run()` on the
// caller's thread: requests are handed to the handler there, one at a time, in the order
// they arrive, and each comes with a Responder that may answer at once (written straight
// from the loop) or later from any thread. Boost stays behind this header.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main/base/result.h"

namespace quorvel::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using HeaderViews = std::vector<std::pair<std::string_view, std::string_view>>;

// A peer's socket address: 4 bytes for IPv4, 16 for IPv6.
struct Peer {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  std::uint16_t port = 0;
  std::string address() const;  // "127.0.0.1", "::1"
};

// Views into the connection's buffer: valid only while the handler runs. Whatever must
// outlive it (a parked ask) is copied by its taker.
struct Request {
  std::string_view method;  // as sent: "GET", "HEAD", "POST", ...
  std::string_view target;  // the raw request target, never decoded here
  HeaderViews headers;      // in arrival order, names as sent
  std::string_view body;
  std::optional<Peer> peer;  // none when the socket could not tell
  // With Limits::cut_bodies: the body went on past max_body, and only its first max_body
  // bytes are here. The rest is never read; the connection closes after the answer.
  bool body_cut = false;

  // The first header of this name, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// An open file handed over with an answer; closed when the answer has gone out.
class OpenFile {
 public:
  OpenFile() = default;
  OpenFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile();
  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }

 private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

struct Response {
  unsigned status = 200;
  HeaderList headers;  // sent in this order; Content-Length is added by the server
  std::string body;
  // When set, the body is this file (`body` is ignored). A file that can't be opened any
  // more answers 404 "not found". The answer to a HEAD request carries the headers (and
  // the length) only, whatever the body.
  std::optional<std::filesystem::path> file;
  // The same with a file opened already: small ones go out with the headers in one
  // write, larger ones by sendfile.
  OpenFile open_file;

  static Response text(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
};

class Connection;

// The one answer to one request. Movable; answering twice is a no-op. Dropping it without
// an answer answers 500 with an empty body, so a forgotten request never hangs a client.
class Responder {
 public:
  Responder() = default;
  explicit Responder(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void send(Response response);
  // On the server's loop, while the handler runs: marks this request as one that waits
  // long for its answer (an ask parked for the person). False when parked requests hold
  // as many connections as they may, so that the rest stay for everyone else: answer at
  // once then. `gone` runs on the loop if the client closes before the answer; the
  // connection is closed and counts no more.
  bool park(std::function<void()> gone = {});
  // Whether the request is still waiting for its answer.
  bool pending() const { return conn_ != nullptr; }
  // On the server's loop, while the handler runs: the user that owns the other end of
  // this connection, when it is a socket of this computer; none when that can't be told.
  // Looked up once per connection.
  std::optional<std::uint32_t> peer_owner();

 private:
  std::shared_ptr<Connection> conn_;
};

struct Incoming {
  Request request;
  Responder respond;
};

using Handler = std::function<void(Incoming&)>;

struct Limits {
  std::size_t max_body = 64 * 1024;        // a larger body is answered 413 and the connection closed
  std::size_t max_header = 16 * 1024;      // request line and headers together
  std::chrono::milliseconds first_byte{10'000};  // a new connection that has sent nothing yet
  std::chrono::milliseconds idle{60'000};  // an open connection with no request in progress
  std::chrono::milliseconds header{20'000};  // from a request's first byte to the end of its body
  // At either cap a newcomer is let in and the longest-idle connection (of that peer, or of
  // the server) is closed, so idle connections never lock anyone out. Connections whose
  // request waits for its answer are never closed for this.
  std::size_t max_connections = 512;
  std::size_t max_per_peer = 384;          // by peer address, ports aside
  // Parked requests (Responder::park) never hold more than this, well under either cap:
  // the rest is a reserve that plain requests always find.
  std::size_t max_parked = 128;
  // A connection writing an answer its client has taken nothing of for this long gives
  // way to a newcomer at a cap like an idle one, so slow readers lock nobody out.
  std::chrono::milliseconds stall{2'000};
  // Peers other than this computer (127.0.0.0/8, ::1, ::ffff:127.x.x.x) are closed as
  // they are accepted, before they count against any cap.
  bool local_only = false;
  // A body longer than max_body is handed over cut (Request::body_cut) instead of being
  // answered 413, so the handler can say what it does with too much.
  bool cut_bodies = false;
};

class Server {
 public:
  explicit Server(Limits limits = {});
  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  ~Server();  // closes the listeners; open connections end with their next answer

  // Binds and listens on host:port (port 0 picks a free one). Can be called again to add
  // a listener, e.g. the IPv6 twin of an IPv4 one; IPv6 listeners are IPv6-only. The
  // error is the system's text (address in use, permission denied, ...).
  Result<std::uint16_t> listen(const std::string& host, std::uint16_t port);

  // The port of the first listener; 0 before one is open.
  std::uint16_t port() const;

  // Runs the server's loop on this thread, handing each request to `handler` there (it
  // must not block for long: everyone behind waits). Returns once closed.
  void run(const Handler& handler);

  // Stops accepting and ends `run()`. From any thread.
  void close();

  class State;

 private:
  std::shared_ptr<State> state_;
};

// Raises the soft limit of open files to the hard limit (idempotent). Every server's
// connections together stay under half of the limit found at their first accept: beyond
// that the longest-idle connection of the fullest server is closed, so files, pipes and
// sockets of everything else can still be opened.
void raise_open_file_limit();

// Turns SIGPIPE off for the whole process: a peer that goes away mid-answer is an error
// on that socket, never the end of the application. Idempotent.
void ignore_sigpipe();

}  // namespace quorvel::http

#pragma once
// The one HTTP/1.1 server the native side uses (site servers, the carried-site server,
// the name server). Connections are read concurrently on a shared I/O pool; complete
// requests are handed out one at a time, in arrival order, by `receive()`, and each comes
// with a Responder that may answer at once or later from any thread. Boost stays behind
// this header.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "main/base/result.h"

namespace quorvel::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A peer's socket address: 4 bytes for IPv4, 16 for IPv6.
struct Peer {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  std::uint16_t port = 0;
  std::string address() const;  // "127.0.0.1", "::1"
};

struct Request {
  std::string method;  // as sent: "GET", "HEAD", "POST", ...
  std::string target;  // the raw request target, never decoded here
  HeaderList headers;  // in arrival order, names as sent
  std::string body;
  std::optional<Peer> peer;  // none when the socket could not tell

  // The first header of this name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  HeaderList headers;  // sent in this order; Content-Length is added by the server
  std::string body;
  // When set, the body is this file, sent in pieces (`body` is ignored). A file that
  // can't be opened any more answers 404 "not found". The answer to a HEAD request
  // carries the headers (and the length) only, whatever the body.
  std::optional<std::filesystem::path> file;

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
  // Whether the request is still waiting for its answer.
  bool pending() const { return conn_ != nullptr; }

 private:
  std::shared_ptr<Connection> conn_;
};

struct Incoming {
  Request request;
  Responder respond;
};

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
  std::size_t max_queued = 1024;           // requests waiting for `receive()`; beyond, 503
  // Peers other than this computer (127.0.0.0/8, ::1, ::ffff:127.x.x.x) are closed as
  // they are accepted, before they count against any cap.
  bool local_only = false;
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

  // Waits for the next complete request; none once every listener has been closed.
  std::optional<Incoming> receive();

  // Stops accepting and wakes `receive()`. Connections already open are not cut.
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

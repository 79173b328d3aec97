#include "capture/keep_proxy.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <sys/random.h>

#include <boost/asio.hpp>

#include "capture/web_address.h"

namespace quorvel::capture {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using net::awaitable;
using net::use_awaitable;
using Socket = std::shared_ptr<tcp::socket>;

constexpr auto kConnectLimit = std::chrono::seconds(20);

// SOCKS5 replies: succeeded, general failure, not allowed, host unreachable, command not
// supported, address type not supported.
enum Reply : std::uint8_t { Ok = 0, Failure = 1, NotAllowed = 2, Unreachable = 4, NoCommand = 7, NoAddressType = 8 };

awaitable<void> reply(tcp::socket& s, Reply r) {
  std::array<std::uint8_t, 10> m{5, r, 0, 1, 0, 0, 0, 0, 0, 0};
  co_await net::async_write(s, net::buffer(m), use_awaitable);
}

// Counts a client connection for as long as anything holds it.
struct Counted {
  std::shared_ptr<std::atomic<std::size_t>> open;
  explicit Counted(std::shared_ptr<std::atomic<std::size_t>> o) : open(std::move(o)) {}
  ~Counted() { --*open; }
};
using Count = std::shared_ptr<Counted>;

// One direction of a tunnel; its end closes both sides, which ends the other direction.
awaitable<void> pipe(Socket from, Socket to, Count) {
  std::array<char, 16384> buf;
  try {
    for (;;) {
      std::size_t n = co_await from->async_read_some(net::buffer(buf), use_awaitable);
      co_await net::async_write(*to, net::buffer(buf, n), use_awaitable);
    }
  } catch (const std::exception&) {
  }
  boost::system::error_code ignored;
  from->close(ignored);
  to->close(ignored);
}

// The addresses a request may be connected to: those that are not private.
std::vector<tcp::endpoint> allowed(const tcp::resolver::results_type& found) {
  std::vector<tcp::endpoint> out;
  for (const auto& r : found) {
    if (!socket_address_is_private(r.endpoint().data())) out.push_back(r.endpoint());
  }
  return out;
}

// Compared in full whatever differs, so that the time taken tells nothing.
bool same(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
  return d == 0;
}

// The username and password subnegotiation; true when they are the keep window's.
awaitable<bool> authenticate(tcp::socket& client, const ProxyCredential& credential) {
  std::array<std::uint8_t, 2> head;
  co_await net::async_read(client, net::buffer(head), use_awaitable);
  std::string user(head[1], '\0');
  co_await net::async_read(client, net::buffer(user), use_awaitable);
  std::uint8_t len = 0;
  co_await net::async_read(client, net::buffer(&len, 1), use_awaitable);
  std::string password(len, '\0');
  co_await net::async_read(client, net::buffer(password), use_awaitable);
  bool ok = head[0] == 1 && same(user, credential.user) & same(password, credential.password);
  std::array<std::uint8_t, 2> status{1, static_cast<std::uint8_t>(ok ? 0 : 1)};
  co_await net::async_write(client, net::buffer(status), use_awaitable);
  co_return ok;
}

awaitable<void> serve(Socket socket, const ProxyCredential& credential, std::chrono::milliseconds handshake,
                      Count count) {
  tcp::socket& client = *socket;
  auto ex = co_await net::this_coro::executor;
  // A client that hasn't got its connection by then is closed, whatever step it is at.
  auto deadline = std::make_shared<net::steady_timer>(ex, handshake);
  deadline->async_wait([socket](const boost::system::error_code& e) {
    boost::system::error_code ignored;
    if (!e) socket->close(ignored);
  });
  try {
    std::array<std::uint8_t, 2> hello;
    co_await net::async_read(client, net::buffer(hello), use_awaitable);
    if (hello[0] != 5) co_return;
    std::vector<std::uint8_t> methods(hello[1]);
    co_await net::async_read(client, net::buffer(methods), use_awaitable);
    // Username and password only: a client without the keep window's is turned away.
    bool offered = std::find(methods.begin(), methods.end(), 2) != methods.end();
    std::array<std::uint8_t, 2> choice{5, static_cast<std::uint8_t>(offered ? 2 : 0xFF)};
    co_await net::async_write(client, net::buffer(choice), use_awaitable);
    if (!offered || !co_await authenticate(client, credential)) co_return;

    std::array<std::uint8_t, 4> head;
    co_await net::async_read(client, net::buffer(head), use_awaitable);
    if (head[0] != 5) co_return;
    if (head[1] != 1) co_return co_await reply(client, NoCommand);  // only CONNECT
    std::string host;
    if (head[3] == 1 || head[3] == 4) {
      std::vector<std::uint8_t> raw(head[3] == 1 ? 4 : 16);
      co_await net::async_read(client, net::buffer(raw), use_awaitable);
      if (raw.size() == 4) {
        host = net::ip::address_v4({raw[0], raw[1], raw[2], raw[3]}).to_string();
      } else {
        net::ip::address_v6::bytes_type b;
        std::copy(raw.begin(), raw.end(), b.begin());
        host = net::ip::address_v6(b).to_string();
      }
    } else if (head[3] == 3) {
      std::uint8_t len = 0;
      co_await net::async_read(client, net::buffer(&len, 1), use_awaitable);
      host.resize(len);
      co_await net::async_read(client, net::buffer(host), use_awaitable);
    } else {
      co_return co_await reply(client, NoAddressType);
    }
    std::array<std::uint8_t, 2> port_bytes;
    co_await net::async_read(client, net::buffer(port_bytes), use_awaitable);
    std::uint16_t port = static_cast<std::uint16_t>(port_bytes[0] << 8 | port_bytes[1]);
    if (host.empty() || host_is_private(host)) co_return co_await reply(client, NotAllowed);

    tcp::resolver resolver(ex);
    boost::system::error_code ec;
    auto found = co_await resolver.async_resolve(host, std::to_string(port), net::redirect_error(use_awaitable, ec));
    if (ec) co_return co_await reply(client, Unreachable);
    // Checked on the addresses the connection is made to, whatever name led there.
    auto targets = allowed(found);
    if (targets.empty()) co_return co_await reply(client, NotAllowed);

    auto server = std::make_shared<tcp::socket>(ex);
    net::steady_timer limit(ex, kConnectLimit);
    limit.async_wait([server](const boost::system::error_code& e) {
      boost::system::error_code ignored;
      if (!e) server->close(ignored);  // too slow: the connect fails
    });
    co_await net::async_connect(*server, targets, net::redirect_error(use_awaitable, ec));
    limit.cancel();
    if (ec || !server->is_open()) co_return co_await reply(client, Unreachable);
    deadline->cancel();
    if (!client.is_open()) co_return;
    co_await reply(client, Ok);
    net::co_spawn(ex, pipe(socket, server, count), net::detached);
    net::co_spawn(ex, pipe(server, socket, count), net::detached);
  } catch (const std::exception&) {
    // A closed or broken connection ends this request only.
  }
  deadline->cancel();
}

awaitable<void> listen(tcp::acceptor& acceptor, const ProxyCredential& credential, KeepProxyLimits limits) {
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  for (;;) {
    boost::system::error_code ec;
    tcp::socket s = co_await acceptor.async_accept(net::redirect_error(use_awaitable, ec));
    if (ec == net::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors for a moment: wait rather than spin or give up.
      net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(net::redirect_error(use_awaitable, ec));
      continue;
    }
    if (*open >= limits.max_connections) {
      s.close(ec);  // at the cap: no room, and no reply either
      continue;
    }
    ++*open;
    auto count = std::make_shared<Counted>(open);
    net::co_spawn(acceptor.get_executor(),
                  serve(std::make_shared<tcp::socket>(std::move(s)), credential, limits.handshake, std::move(count)),
                  net::detached);
  }
}

// 32 hex digits from the system's random source; letters and digits only, so that they
// stand in the proxy's address as they are.
std::string random_text() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("no random bytes");
    got += static_cast<std::size_t>(n);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

class AsioKeepProxy final : public KeepProxy {
 public:
  explicit AsioKeepProxy(KeepProxyLimits limits)
      : acceptor_(io_, tcp::endpoint(net::ip::address_v4::loopback(), 0)),
        credential_{random_text(), random_text()} {
    port_ = acceptor_.local_endpoint().port();
    net::co_spawn(io_, listen(acceptor_, credential_, limits), net::detached);
    thread_ = std::thread([this] {
      for (;;) {
        try {
          io_.run();
          return;
        } catch (...) {
          // One connection's fault; the others go on.
        }
      }
    });
  }
  ~AsioKeepProxy() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const override { return port_; }
  const ProxyCredential& credential() const override { return credential_; }

 private:
  net::io_context io_;
  tcp::acceptor acceptor_;
  const ProxyCredential credential_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<KeepProxy>> KeepProxy::start(KeepProxyLimits limits) {
  try {
    return std::unique_ptr<KeepProxy>(new AsioKeepProxy(limits));
  } catch (const std::exception& e) {
    return err(std::string("no way out for the page: ") + e.what());
  }
}

}  // namespace quorvel::capture

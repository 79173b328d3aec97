#include "capture/keep_proxy.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <string>
#include <thread>
#include <vector>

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

// One direction of a tunnel; its end closes both sides, which ends the other direction.
awaitable<void> pipe(Socket from, Socket to) {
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

awaitable<void> serve(Socket socket) {
  tcp::socket& client = *socket;
  try {
    std::array<std::uint8_t, 2> hello;
    co_await net::async_read(client, net::buffer(hello), use_awaitable);
    if (hello[0] != 5) co_return;
    std::vector<std::uint8_t> methods(hello[1]);
    co_await net::async_read(client, net::buffer(methods), use_awaitable);
    bool open = std::find(methods.begin(), methods.end(), 0) != methods.end();
    std::array<std::uint8_t, 2> choice{5, static_cast<std::uint8_t>(open ? 0 : 0xFF)};
    co_await net::async_write(client, net::buffer(choice), use_awaitable);
    if (!open) co_return;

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

    auto ex = co_await net::this_coro::executor;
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
    co_await reply(client, Ok);
    net::co_spawn(ex, pipe(socket, server), net::detached);
    net::co_spawn(ex, pipe(server, socket), net::detached);
  } catch (const std::exception&) {
    // A closed or broken connection ends this request only.
  }
}

awaitable<void> listen(tcp::acceptor& acceptor) {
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
    net::co_spawn(acceptor.get_executor(), serve(std::make_shared<tcp::socket>(std::move(s))), net::detached);
  }
}

class AsioKeepProxy final : public KeepProxy {
 public:
  AsioKeepProxy() : acceptor_(io_, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    net::co_spawn(io_, listen(acceptor_), net::detached);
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

 private:
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<KeepProxy>> KeepProxy::start() {
  try {
    return std::unique_ptr<KeepProxy>(new AsioKeepProxy());
  } catch (const std::exception& e) {
    return err(std::string("no way out for the page: ") + e.what());
  }
}

}  // namespace quorvel::capture

// The keep window's proxy, spoken to over loopback by a plain SOCKS5 client: who may use
// it, how long a handshake may take, how many it holds, and where it refuses to go.
#include "capture/keep_proxy.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvel::capture {
namespace {
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Owns its socket and closes it on destruction. A copy would close the same descriptor twice, so
// the tests that store clients hold them by pointer.
struct Client {
  int fd = -1;
  explicit Client(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // After a failed connect fd is -1, which poll ignores: read() then returns nothing after its 5
    // s, and closed_within() returns false.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::close(std::exchange(fd, -1));
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  // The proxy may already have closed its end. MSG_NOSIGNAL turns that into an error instead of a
  // signal that would end the test run, and the error is dropped because the next read shows it.
  void send(const Bytes& b) { (void)!::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }
  // `n` bytes, or fewer when the proxy closes or 5 s pass.
  Bytes read(std::size_t n) {
    Bytes got;
    auto end = std::chrono::steady_clock::now() + 5s;
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      // Short waits let the loop look at its deadline even when nothing arrives.
      if (::poll(&p, 1, 50) <= 0) continue;
      std::uint8_t buf[64];
      // Never asks for more than is still wanted, so bytes of a later reply stay in the socket:
      // with n = 10 and 2 bytes in hand, it asks for at most 8.
      ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.insert(got.end(), buf, buf + r);
    }
    return got;
  }
  // Whether the proxy closed the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      std::uint8_t b;
      // Bytes still waiting are read and thrown away one by one until the end of the stream or an
      // error shows the close.
      if (::recv(fd, &b, 1, 0) <= 0) return true;
    }
    return false;
  }
};

// Each length is a single byte, so neither text may exceed 255 bytes. For "ab" and "c" the message
// is 1, 2, 'a', 'b', 1, 'c'.
Bytes login(const std::string& user, const std::string& password) {
  Bytes b{1, static_cast<std::uint8_t>(user.size())};
  b.insert(b.end(), user.begin(), user.end());
  b.push_back(static_cast<std::uint8_t>(password.size()));
  b.insert(b.end(), password.begin(), password.end());
  return b;
}

// Greets with username and password and logs in; the subnegotiation's status.
int greet(Client& c, const ProxyCredential& k) {
  // Offers one method, number 2, username and password. Any other choice by the proxy, or a close,
  // gives -1, while 0 means the login was accepted.
  c.send({5, 1, 2});
  if (c.read(2) != Bytes{5, 2}) return -1;
  c.send(login(k.user, k.password));
  Bytes status = c.read(2);
  return status.size() == 2 ? status[1] : -1;
}

// Uses EXPECT because ASSERT can't be used in a function that returns a value.
std::unique_ptr<KeepProxy> start(KeepProxyLimits limits = {}) {
  auto p = KeepProxy::start(limits);
  EXPECT_TRUE(p.ok());
  return std::move(p.value());
}

TEST(KeepProxy, OnlyTheCredentialOfThisStartGetsIn) {
  auto proxy = start();
  const ProxyCredential& k = proxy->credential();
  EXPECT_EQ(k.user.size(), 32u);
  EXPECT_EQ(k.password.size(), 32u);
  EXPECT_NE(k.user, k.password);
  EXPECT_NE(start()->credential().password, k.password) << "each start its own";

  Client open(proxy->port());
  open.send({5, 1, 0});  // no authentication
  EXPECT_EQ(open.read(2), (Bytes{5, 0xFF}));
  EXPECT_TRUE(open.closed_within(2s));

  // The first password is altered but keeps its length of 32, so a check of length alone would let
  // it in. The second pair swaps the two halves.
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {k.user, k.password.substr(1) + "0"}, {k.password, k.user}, {"", ""}, {k.user, ""}}) {
    Client wrong(proxy->port());
    // Offers no authentication as well as a password. The proxy must choose the password, even
    // though the client would do without.
    wrong.send({5, 2, 0, 2});
    EXPECT_EQ(wrong.read(2), (Bytes{5, 2}));
    wrong.send(login(user, password));
    EXPECT_EQ(wrong.read(2), (Bytes{1, 1}));
    EXPECT_TRUE(wrong.closed_within(2s));
  }

  // Shows that the refusals above come from the credentials, and that the proxy still serves after
  // them.
  Client right(proxy->port());
  EXPECT_EQ(greet(right, k), 0);
}

TEST(KeepProxy, AHandshakeNotFinishedInTimeIsClosed) {
  auto proxy = start({.handshake = 300ms});
  Client silent(proxy->port());
  EXPECT_TRUE(silent.closed_within(3s));
  // This client gets as far as the method reply and then sends no login, so the limit has to cover
  // the whole handshake and not just the first message.
  Client half(proxy->port());
  half.send({5, 1, 2});
  EXPECT_EQ(half.read(2), (Bytes{5, 2}));
  EXPECT_TRUE(half.closed_within(3s));
}

TEST(KeepProxy, ClientsBeyondTheCapAreClosed) {
  // The long handshake limit keeps the silent clients from being timed out, which would free
  // places and spoil the count.
  auto proxy = start({.handshake = 60s, .max_connections = 4});
  std::vector<std::unique_ptr<Client>> held;
  // These connect but never greet, so a place is taken by the connection itself and not by a
  // login.
  for (int i = 0; i < 4; ++i) held.push_back(std::make_unique<Client>(proxy->port()));
  Client over(proxy->port());
  EXPECT_TRUE(over.closed_within(3s));
  held.pop_back();
  // A place is free again once one has gone.
  bool in = false;
  // The proxy notices the closed client in its own time, so early tries may still be turned away,
  // and greet() then returns -1.
  for (int i = 0; i < 100 && !in; ++i) {
    Client again(proxy->port());
    in = greet(again, proxy->credential()) == 0;
  }
  EXPECT_TRUE(in);
}

// CONNECT requests the proxy refuses without trying: this computer, private networks and
// the ranges and embeddings that reach them.
TEST(KeepProxy, RefusesThisComputerAndPrivateRanges) {
  auto proxy = start();
  auto v4 = [](const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    Bytes b{5, 1, 0, 1};
    auto* p = reinterpret_cast<const std::uint8_t*>(&a);
    b.insert(b.end(), p, p + 4);
    b.insert(b.end(), {0, 80});
    return b;
  };
  auto v6 = [](const char* text) {
    in6_addr a{};
    inet_pton(AF_INET6, text, &a);
    Bytes b{5, 1, 0, 4};
    b.insert(b.end(), a.s6_addr, a.s6_addr + 16);
    b.insert(b.end(), {0, 80});
    return b;
  };
  // Address type 3 carries a length byte and then the text, 9 for "localhost". An IP address
  // written as text can be sent this way too, as "::1" is below.
  auto name = [](std::string host) {
    Bytes b{5, 1, 0, 3, static_cast<std::uint8_t>(host.size())};
    b.insert(b.end(), host.begin(), host.end());
    b.insert(b.end(), {0, 80});
    return b;
  };
  std::vector<std::pair<std::string, Bytes>> cases = {
      {"127.0.0.1", v4("127.0.0.1")},        {"0.0.0.0", v4("0.0.0.0")},
      {"198.18.0.1", v4("198.18.0.1")},      {"192.0.0.170", v4("192.0.0.170")},
      {"240.0.0.1", v4("240.0.0.1")},        {"fec0::1", v6("fec0::1")},
      {"64:ff9b::127.0.0.1", v6("64:ff9b::7f00:1")}, {"2002:7f00:1::", v6("2002:7f00:1::")},
      {"::ffff:10.0.0.1", v6("::ffff:10.0.0.1")}, {"localhost", name("localhost")},
      {"[::1]", name("::1")},
  };
  // Every address of this computer's interfaces, and those carried in NAT64 and 6to4.
  ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface may be listed without an address, and reading its family would then follow a
    // null pointer.
    if (!i->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      cases.emplace_back(text, v4(text));
      // inet_pton accepts a dotted IPv4 tail, so the text can simply be joined to the prefix.
      cases.emplace_back(std::string("64:ff9b::") + text, v6((std::string("64:ff9b::") + text).c_str()));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, text, sizeof text);
      cases.emplace_back(text, v6(text));
    }
  }
  ::freeifaddrs(list);
  // Each request needs a fresh connection that has logged in, since a SOCKS5 connection carries a
  // single request.
  for (const auto& [label, request] : cases) {
    Client c(proxy->port());
    ASSERT_EQ(greet(c, proxy->credential()), 0) << label;
    c.send(request);
    Bytes got = c.read(10);
    ASSERT_GE(got.size(), 2u) << label;
    // Code 2 is the reply for a rule's refusal. Another error code could mean that the proxy had
    // tried to connect and failed.
    EXPECT_EQ(got[1], 2) << label << ": not allowed";
  }
}

}  // namespace
}  // namespace quorvel::capture

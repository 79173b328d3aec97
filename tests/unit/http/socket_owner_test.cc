#include "main/http/socket_owner.h"

#include <arpa/inet.h>
#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quorvel::http {
namespace {

Peer v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d, std::uint16_t port) {
  Peer p;
  p.bytes[0] = a, p.bytes[1] = b, p.bytes[2] = c, p.bytes[3] = d;
  p.port = port;
  return p;
}

Peer v6(std::array<unsigned char, 16> bytes, std::uint16_t port) {
  Peer p;
  p.v6 = true;
  p.bytes = bytes;
  p.port = port;
  return p;
}

// An address as the kernel writes it in its tables: each 32-bit word as it lies in
// memory, read as a number of this machine, then the port.
std::string table_address(const Peer& p) {
  std::string out;
  for (int word = 0; word < (p.v6 ? 4 : 1); ++word) {
    std::uint32_t v;
    std::memcpy(&v, p.bytes.data() + word * 4, 4);
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", v);
    out += buf;
  }
  char port[6];
  std::snprintf(port, sizeof port, "%04X", p.port);
  return out + ":" + port;
}

std::string line(int sl, const Peer& local, const Peer& remote, const char* state, unsigned uid) {
  char buf[320];
  std::snprintf(buf, sizeof buf,
                "%4d: %s %s %s 00000000:00000000 00:00000000 00000000 %5u        0 %d 1 0000000000000000 20 4 30 10 -1\n",
                sl, table_address(local).c_str(), table_address(remote).c_str(), state, uid, 4000 + sl);
  return buf;
}

const char* const kHead4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const char* const kHead6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

const std::array<unsigned char, 16> kLoop6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::array<unsigned char, 16> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};

TEST(SocketOwner, KnownLineOfThisMachine) {
  if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "a little-endian table";
  // As Linux wrote it for a client at 127.0.0.1:48222 connected to 127.0.0.1:8800, user 1000.
  const std::string table = std::string(kHead4) +
                            "   0: 0100007F:2260 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1 0 100 0 0 10 0\n"
                            "   1: 0100007F:BC5E 0100007F:2260 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0 20 4 30 10 -1\n"
                            "   2: 0100007F:2260 0100007F:BC5E 01 00000000:00000000 00:00000000 00000000     0        0 3 1 0 20 4 30 10 -1\n";
  EXPECT_EQ(socket_owner_in(table, v4(127, 0, 0, 1, 48222), v4(127, 0, 0, 1, 8800)), 1000u);
  // The server's own end of the same connection is the other way round.
  EXPECT_EQ(socket_owner_in(table, v4(127, 0, 0, 1, 8800), v4(127, 0, 0, 1, 48222)), 0u);
}

TEST(SocketOwner, TableOfOwners) {
  const Peer client = v4(127, 0, 0, 1, 50000), server = v4(127, 0, 0, 1, 8800);
  const Peer client6 = v6(kLoop6, 50001), server6 = v6(kLoop6, 8800);
  const Peer mapped_client = v6(kMapped, 50002), mapped_server = v6(kMapped, 8800);
  struct Case {
    const char* what;
    std::string table;
    Peer theirs, ours;
    std::optional<std::uint32_t> owner;
  };
  const std::vector<Case> cases = {
      {"the person's own user", kHead4 + line(0, client, server, "01", 1000) + line(1, server, client, "01", 1000),
       client, server, 1000u},
      {"another user", kHead4 + line(0, server, client, "01", 1000) + line(1, client, server, "01", 65534), client,
       server, 65534u},
      {"no such socket", kHead4 + line(0, v4(127, 0, 0, 1, 50009), server, "01", 1000), client, server, std::nullopt},
      {"the same port on another address", kHead4 + line(0, v4(127, 0, 0, 2, 50000), server, "01", 1000), client,
       server, std::nullopt},
      {"an empty table", "", client, server, std::nullopt},
      {"a torn line", kHead4 + line(0, client, server, "01", 1000).substr(0, 30), client, server, std::nullopt},
      {"IPv6 at both ends", kHead6 + line(0, client6, server6, "01", 1001), client6, server6, 1001u},
      // An IPv6 socket that reached the IPv4 listener through a mapped address.
      {"an IPv4-mapped client", kHead6 + line(0, mapped_client, mapped_server, "01", 1002),
       v4(127, 0, 0, 1, 50002), v4(127, 0, 0, 1, 8800), 1002u},
      {"a stale end in TIME_WAIT is no one's", kHead4 + line(0, client, server, "06", 0) + line(1, client, server, "01", 1003),
       client, server, 1003u},
      {"two owners for one address", kHead4 + line(0, client, server, "01", 1000) + line(1, client, server, "01", 1004),
       client, server, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(socket_owner_in(c.table, c.theirs, c.ours), c.owner) << c.what;
}

// The kernel's own table, read while a connection of this process is open.
TEST(SocketOwner, ALiveConnectionInTheKernelsTable) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  sockaddr_in mine{};
  len = sizeof mine;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
  std::ifstream in("/proc/net/tcp");
  std::string table((std::istreambuf_iterator<char>(in)), {});
  if (table.empty()) GTEST_SKIP() << "no /proc/net/tcp here";
  const Peer theirs = v4(127, 0, 0, 1, ntohs(mine.sin_port)), ours = v4(127, 0, 0, 1, ntohs(a.sin_port));
  EXPECT_EQ(socket_owner_in(table, theirs, ours), ::geteuid());
  EXPECT_EQ(socket_owner(theirs, ours), ::geteuid());
  ::close(client);
  ::close(listener);
}

}  // namespace
}  // namespace quorvel::http

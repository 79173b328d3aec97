#include "main/http/socket_owner.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace quorvel::http {

namespace {

using Address = std::array<unsigned char, 16>;

struct Endpoint {
  Address address{};
  std::uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// IPv4 addresses as IPv4-mapped IPv6 ones, so a socket of either family compares alike.
Endpoint endpoint_of(const Peer& p) {
  Endpoint e;
  e.port = p.port;
  if (p.v6) {
    e.address = p.bytes;
  } else {
    e.address[10] = e.address[11] = 0xff;
    std::memcpy(e.address.data() + 12, p.bytes.data(), 4);
  }
  return e;
}

std::optional<std::uint32_t> hex32(std::string_view text) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// "0100007F:1F90" or 32 hex digits and a port. The kernel prints each 32-bit word of the
// address as it lies in memory, read as a number of this machine's byte order.
std::optional<Endpoint> parse_endpoint(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = text.substr(0, colon), port_hex = text.substr(colon + 1);
  if ((hex.size() != 8 && hex.size() != 32) || port_hex.size() != 4) return std::nullopt;
  auto port = hex32(port_hex);
  if (!port) return std::nullopt;
  Peer p;
  p.v6 = hex.size() == 32;
  p.port = static_cast<std::uint16_t>(*port);
  for (std::size_t word = 0; word * 8 < hex.size(); ++word) {
    auto v = hex32(hex.substr(word * 8, 8));
    if (!v) return std::nullopt;
    std::memcpy(p.bytes.data() + word * 4, &*v, 4);
  }
  return endpoint_of(p);
}

// The first eight fields of a line, those that are read; fewer when the line is short.
// A table holds a line for every socket of the computer: no allocation per line.
std::size_t fields_of(std::string_view line, std::array<std::string_view, 8>& out) {
  std::size_t n = 0, at = 0;
  while (n < out.size() && at < line.size()) {
    while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
    std::size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    if (end > at) out[n++] = line.substr(at, end - at);
    at = end;
  }
  return n;
}

std::optional<std::string> read_table(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// What the socket-diagnostics netlink says of the one socket asked for.
struct DiagAnswer {
  bool answered = false;  // false: no such service here, ask the tables
  std::optional<std::uint32_t> owner;
};

DiagAnswer diag_owner(const Peer& theirs, const Peer& ours) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return {};
  // The kernel answers at once; a second bounds a kernel that doesn't.
  timeval wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  // An IPv6 socket that reached an IPv4 listener through a mapped address sits in the same
  // table as IPv4 ones, and is found by its IPv4 addresses.
  ask.req.sdiag_family = ours.v6 ? AF_INET6 : AF_INET;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0U;
  // "Source" is the socket's own end: theirs; "destination" its peer: ours.
  ask.req.id.idiag_sport = htons(theirs.port);
  ask.req.id.idiag_dport = htons(ours.port);
  std::memcpy(ask.req.id.idiag_src, theirs.bytes.data(), theirs.v6 ? 16 : 4);
  std::memcpy(ask.req.id.idiag_dst, ours.bytes.data(), ours.v6 ? 16 : 4);
  ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    ::close(fd);
    return {};
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do n = ::recv(fd, buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return {};
  auto* head = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(head, static_cast<unsigned>(n))) return {};
  if (head->nlmsg_type == NLMSG_ERROR) {
    auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(head));
    // No such socket is an answer; anything else says the service can't be asked.
    if (head->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && e->error == -ENOENT) return {true, std::nullopt};
    return {};
  }
  if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return {};
  auto* msg = static_cast<inet_diag_msg*>(NLMSG_DATA(head));
  // The socket found must be the one asked for, not a listener on their port.
  Peer local, remote;
  local.v6 = remote.v6 = msg->idiag_family == AF_INET6;
  local.port = ntohs(msg->id.idiag_sport);
  remote.port = ntohs(msg->id.idiag_dport);
  std::memcpy(local.bytes.data(), msg->id.idiag_src, local.v6 ? 16 : 4);
  std::memcpy(remote.bytes.data(), msg->id.idiag_dst, remote.v6 ? 16 : 4);
  if (!(endpoint_of(local) == endpoint_of(theirs)) || !(endpoint_of(remote) == endpoint_of(ours)))
    return {true, std::nullopt};
  return {true, msg->idiag_uid};
}

}  // namespace

std::optional<std::uint32_t> socket_owner_in(std::string_view table, const Peer& local, const Peer& remote) {
  const Endpoint want_local = endpoint_of(local), want_remote = endpoint_of(remote);
  std::optional<std::uint32_t> owner;
  while (!table.empty()) {
    auto nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    // sl, local address, remote address, state, queues, timer, retransmits, uid, ...
    std::array<std::string_view, 8> f;
    if (fields_of(line, f) < f.size()) continue;
    // A socket in TIME_WAIT is no one's any more (it shows as root's).
    if (f[3] == "06") continue;
    auto l = parse_endpoint(f[1]);
    if (!l || *l != want_local) continue;
    auto r = parse_endpoint(f[2]);
    if (!r || *r != want_remote) continue;
    std::uint32_t uid = 0;
    auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (ec != std::errc() || end != f[7].data() + f[7].size()) return std::nullopt;
    if (owner && *owner != uid) return std::nullopt;
    owner = uid;
  }
  return owner;
}

std::optional<std::uint32_t> socket_owner(const Peer& theirs, const Peer& ours) {
  if (auto asked = diag_owner(theirs, ours); asked.answered) return asked.owner;
  // A socket of either family may reach an IPv4 listener (an IPv6 one through a mapped
  // address); an IPv6 connection is IPv6 at both ends.
  std::vector<const char*> tables;
  if (!ours.v6) tables.push_back("/proc/net/tcp");
  tables.push_back("/proc/net/tcp6");
  for (const char* path : tables) {
    auto text = read_table(path);
    if (!text) continue;
    if (auto owner = socket_owner_in(*text, theirs, ours)) return owner;
  }
  return std::nullopt;
}

}  // namespace quorvel::http

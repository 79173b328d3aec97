#pragma once
// Which user owns the other end of a TCP connection on this computer: the other end of a
// loopback connection is the socket whose own address is our peer's address and whose peer
// is our address. The kernel finds that one socket when asked through its socket-diagnostics
// netlink; where that isn't there, its tables /proc/net/tcp and /proc/net/tcp6 list every
// TCP socket with its owner (slow to read on a busy computer: the kernel walks all of them).
#include <cstdint>
#include <optional>
#include <string_view>

#include "main/http/server.h"

namespace quorvel::http {

// In the text of one such table: the owner of the socket at `local` connected to
// `remote`. None when no socket fits, or when sockets of different owners do. An
// IPv4-mapped IPv6 address is the same as its IPv4 address.
std::optional<std::uint32_t> socket_owner_in(std::string_view table, const Peer& local, const Peer& remote);

// The owner of the socket at `theirs` that is connected to `ours`.
std::optional<std::uint32_t> socket_owner(const Peer& theirs, const Peer& ours);

}  // namespace quorvel::http

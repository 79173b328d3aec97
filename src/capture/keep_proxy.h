#pragma once
// The only way out of the keep window: a SOCKS5 proxy on loopback through which its web
// context makes every connection (pages, pictures, scripts' requests, sockets). It
// resolves each name itself and connects only to addresses that are not on this computer
// or a private network, by the same rule as the resource fetcher; a refused connection is
// just missing from the page. Only the keep window can use it: each start makes a
// username and password of its own (SOCKS5's, RFC 1929) that nothing else is told, and a
// client that doesn't finish its handshake in time, or comes beyond the cap, is closed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "main/base/result.h"

namespace quorvel::capture {

struct KeepProxyLimits {
  std::chrono::milliseconds handshake{10'000};  // from accepting to the connection made
  std::size_t max_connections = 256;            // tunnels and handshakes together
};

// Random for each start; never written anywhere but into the keep window's settings.
struct ProxyCredential {
  std::string user, password;
};

class KeepProxy {
 public:
  // Listens on 127.0.0.1 at a port of the system's choice and serves on a thread of its own.
  static Result<std::unique_ptr<KeepProxy>> start(KeepProxyLimits limits = {});
  virtual ~KeepProxy() = default;
  virtual std::uint16_t port() const = 0;
  virtual const ProxyCredential& credential() const = 0;
};

}  // namespace quorvel::capture

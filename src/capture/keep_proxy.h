#pragma once
// The only way out of the keep window: a SOCKS5 proxy on loopback through which its web
// context makes every connection (pages, pictures, scripts' requests, sockets). It
// resolves each name itself and connects only to addresses that are not on this computer
// or a private network, by the same rule as the resource fetcher; a refused connection is
// just missing from the page.
#include <cstdint>
#include <memory>

#include "main/base/result.h"

namespace quorvel::capture {

class KeepProxy {
 public:
  // Listens on 127.0.0.1 at a port of the system's choice and serves on a thread of its own.
  static Result<std::unique_ptr<KeepProxy>> start();
  virtual ~KeepProxy() = default;
  virtual std::uint16_t port() const = 0;
};

}  // namespace quorvel::capture

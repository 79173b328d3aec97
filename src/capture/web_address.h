#pragma once
// Web addresses of pages to keep and of their resources, and the rule that decides which
// of them are on this computer or a private network and so are never kept or fetched.
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace quorvel::capture {

enum class HostKind { None, Domain, IPv4, IPv6 };

struct WebAddress {
  std::string scheme;  // lower case
  std::string host;    // as written in the address, brackets of an IPv6 host removed
  HostKind kind = HostKind::None;
  std::string text;    // the serialized address
};

// An absolute address; none when the text is not one. Addresses of other schemes than
// http and https parse too (with whatever host they name), so that callers can tell
// "not an address" from "not a web page".
std::optional<WebAddress> parse_address(std::string_view text);

// `reference` resolved against the absolute address `base`; none when that fails.
std::optional<WebAddress> resolve_address(std::string_view base, std::string_view reference);

bool is_web_scheme(const WebAddress& a);

// True when the address is on this computer or a private network: no host, loopback,
// private, link-local, shared, benchmarking, protocol and reserved address ranges, the old
// IPv6 site-local range, every address of this computer's own interfaces (read at each
// call), an IPv4 address carried in IPv6 (mapped, NAT64, 6to4) judged as that address, and
// local-only names (localhost, *.localhost, *.local, *.internal, single labels), a
// trailing dot ignored.
bool host_is_private(const WebAddress& a);
bool host_is_private(std::string_view host);

// The same rule for the address a connection is about to be made to, whatever name led
// there.
bool socket_address_is_private(const struct sockaddr* sa);

// A navigation the keep window may make: http or https to a host that is not private.
bool url_is_keepable(std::string_view text);

}  // namespace quorvel::capture

#include "capture/web_address.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <ifaddrs.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include "main/base/curl.h"
#include "main/base/text.h"

namespace quorvel::capture {
namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlFree>;

std::optional<std::string> part(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

// "scheme:" at the start of an absolute address.
std::optional<std::string> scheme_of(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (char c : text.substr(0, colon)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return ascii_lower(text.substr(0, colon));
}

std::optional<WebAddress> from_handle(CURLU* u) {
  WebAddress a;
  auto scheme = part(u, CURLUPART_SCHEME);
  auto text = part(u, CURLUPART_URL);
  if (!scheme || !text) return std::nullopt;
  a.scheme = ascii_lower(*scheme);
  a.text = *text;
  if (auto host = part(u, CURLUPART_HOST); host && !host->empty()) {
    std::string h = *host;
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') {
      h = h.substr(1, h.size() - 2);
      if (auto zone = h.find('%'); zone != std::string::npos) h.resize(zone);
      a.kind = HostKind::IPv6;
    } else {
      in_addr v4;
      a.kind = inet_pton(AF_INET, h.c_str(), &v4) == 1 ? HostKind::IPv4 : HostKind::Domain;
    }
    a.host = h;
  }
  return a;
}

std::uint32_t v4_at(const std::uint8_t* b) {
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

bool v4_private(std::uint32_t ip) {  // host byte order
  auto in = [ip](std::uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
  return ip == 0 || in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0xAC100000, 12) ||
         in(0xC0A80000, 16) || in(0x64400000, 10) ||
         // Benchmarking, protocol assignments, and the reserved rest with the broadcast address.
         in(0xC6120000, 15) || in(0xC0000000, 24) || in(0xF0000000, 4);
}

bool v6_private(const std::uint8_t* b) {
  static const std::array<std::uint8_t, 16> any{}, loop{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, any.data(), 16) == 0 || std::memcmp(b, loop.data(), 16) == 0) return true;
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;  // fec0::/10, the old site-local
  // Addresses that carry an IPv4 address reach it, so they are judged by it:
  // ::ffff:a.b.c.d, NAT64's 64:ff9b::a.b.c.d and 6to4's 2002:aabb:ccdd::.
  static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const std::uint8_t nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, nat64, 12) == 0) return v4_private(v4_at(b + 12));
  if (b[0] == 0x20 && b[1] == 0x02) return v4_private(v4_at(b + 2));
  return false;
}

// Whether an address is one of this computer's own, on any interface: a service listening
// on every address is reached through them as well as through loopback. Read afresh each
// time, so that addresses that come and go are seen.
bool on_this_computer(int family, const std::uint8_t* bytes) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != family) continue;
    if (family == AF_INET) {
      found = std::memcmp(&reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, bytes, 4) == 0;
    } else {
      const std::uint8_t* own = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr.s6_addr;
      found = std::memcmp(own, bytes, 16) == 0;
    }
  }
  ::freeifaddrs(list);
  return found;
}

// The one rule for an address, as 4 or 16 bytes in network order.
bool address_is_private(int family, const std::uint8_t* bytes) {
  if (family == AF_INET) return v4_private(v4_at(bytes)) || on_this_computer(AF_INET, bytes);
  if (v6_private(bytes) || on_this_computer(AF_INET6, bytes)) return true;
  static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static const std::uint8_t nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(bytes, mapped, 12) == 0 || std::memcmp(bytes, nat64, 12) == 0)
    return on_this_computer(AF_INET, bytes + 12);
  if (bytes[0] == 0x20 && bytes[1] == 0x02) return on_this_computer(AF_INET, bytes + 2);
  return false;
}

}  // namespace

std::optional<WebAddress> parse_address(std::string_view text) {
  init_curl();
  auto scheme = scheme_of(text);
  if (!scheme) return std::nullopt;
  Url u(curl_url());
  if (!u) return std::nullopt;
  std::string s(text);
  if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    return from_handle(u.get());
  }
  // An address without an authority (about:blank, mailto:...) is still an address, of a
  // scheme that is never kept.
  if (*scheme == "http" || *scheme == "https") return std::nullopt;
  if (text.size() == scheme->size() + 1) return std::nullopt;
  return WebAddress{*scheme, "", HostKind::None, s};
}

std::optional<WebAddress> resolve_address(std::string_view base, std::string_view reference) {
  init_curl();
  Url u(curl_url());
  if (!u) return std::nullopt;
  std::string b(base), r(trim_blank(reference));
  if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  if (r.empty()) return from_handle(u.get());
  // A reference that names its own scheme is absolute and stands alone.
  if (scheme_of(r) && r.find("://") == std::string::npos) return parse_address(r);
  if (curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  return from_handle(u.get());
}

bool is_web_scheme(const WebAddress& a) { return a.scheme == "http" || a.scheme == "https"; }

bool host_is_private(std::string_view host_text) {
  std::string host = ascii_lower(host_text);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // "localhost." is the same host as "localhost".
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return true;
  in_addr v4;
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
    return address_is_private(AF_INET, reinterpret_cast<const std::uint8_t*>(&v4.s_addr));
  in6_addr v6;
  std::string bare = host.substr(0, host.find('%'));
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return address_is_private(AF_INET6, v6.s6_addr);
  if (host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local") ||
      host.ends_with(".internal"))
    return true;
  return host.find('.') == std::string::npos;
}

bool host_is_private(const WebAddress& a) {
  if (a.kind == HostKind::None || a.host.empty()) return true;
  return host_is_private(a.host);
}

bool socket_address_is_private(const struct sockaddr* sa) {
  if (!sa) return true;
  if (sa->sa_family == AF_INET) {
    return address_is_private(AF_INET, reinterpret_cast<const std::uint8_t*>(
                                           &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
  }
  if (sa->sa_family == AF_INET6) {
    return address_is_private(AF_INET6, reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr);
  }
  return true;  // anything but an internet address stays on this computer
}

bool url_is_keepable(std::string_view text) {
  auto a = parse_address(text);
  return a && is_web_scheme(*a) && !host_is_private(*a);
}

}  // namespace quorvel::capture

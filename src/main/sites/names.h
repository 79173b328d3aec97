#pragma once
// Site names, site addresses (CIDs) and the hosts that carry them, and the base URL of a
// site on the name server. The commands that build addresses and the name server share
// these rules, so a name means the same thing everywhere.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

struct sockaddr;

namespace quorvel {

// A `Host` value trimmed, lower-cased and cut at its last ":" when only digits (or
// nothing) follow it.
std::string normalize_host(std::string_view host);

// 1 to 32 characters of a-z, 0-9 and "-", neither first nor last a "-".
bool is_site_name(std::string_view text);

// The site name that a `Host` value names: <name>.localhost, any ".zel" labels right
// before ".localhost" dropped. None when the host names no site.
std::optional<std::string> site_name_from_host(std::string_view raw_host);

// A CIDv1 in lower-case base32: 50 to 100 characters of a-z and 2-7, beginning with "b".
bool is_cid(std::string_view text);
// A CID that also fits in one host label (at most 63 characters).
bool is_cid_label(std::string_view text);

// The CID of a normalised host <cid>.localhost, or none.
std::optional<std::string> cid_from_host(std::string_view normalized_host);

// Whether a request's peer is this computer: 127.0.0.0/8, ::1 or ::ffff:127.x.x.x. An
// unknown peer (null, or no bytes) is not.
bool from_this_computer(const sockaddr* peer);
// The same for the address's bytes: 4 for IPv4, 16 for IPv6.
bool from_this_computer(std::span<const std::uint8_t> address);

inline constexpr std::uint16_t kFallbackNamePort = 8800;

// http://<name>.localhost, with ":<port>" unless the port is 80; 8800 while unset. No
// trailing "/"; the name is put in as given.
std::string site_base_url(std::string_view name, std::optional<std::uint16_t> port);

// Whether a link that the main window leaves as a name's answer may be stored: https://
// anywhere, or http:// whose host is exactly localhost or 127.0.0.1 (in lower case), with
// nothing in it that can't stand in a header value as it is (controls, blanks, non-ASCII).
bool is_answer_link(std::string_view go);

// What a request says of who asked for it: its Fetch metadata and where it came from.
struct RequestSource {
  std::optional<std::string_view> fetch_dest;  // Sec-Fetch-Dest
  std::optional<std::string_view> fetch_site;  // Sec-Fetch-Site
  std::optional<std::string_view> origin;
  std::optional<std::string_view> referer;
};

// Whether a request may make the application fetch a site or look a name up: a top-level
// page load, a request by one of this computer's own sites (http://*.localhost on the
// name server's port, by Sec-Fetch-Site or the Origin, else the Referer), or one without
// Fetch metadata (an older browser, a program). A frame or resource that a page
// elsewhere asks for never may.
bool may_fetch_for(const RequestSource& source, std::uint16_t name_port);

}  // namespace quorvel

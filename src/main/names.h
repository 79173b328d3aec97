#pragma once
// The rules for what may stand in a host: site addresses (CIDs), site names, and the
// base address of a site on the name server. Shared by the site commands, the site
// address commands and the name server, so all of them agree.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel {

// A site address: 50 to 100 bytes of lower-case base32 (a-z, 2-7), beginning with "b".
bool is_cid(std::string_view text);

// A site address that can also be one host label (at most 63 characters).
bool is_host_cid(std::string_view text);

// A site name: 1 to 32 of a-z, 0-9 and "-", neither beginning nor ending with "-".
bool is_site_name(std::string_view text);

// The name server's port, set once when its IPv4 listener opens; 0 while unset.
extern std::atomic<std::uint16_t> name_port;

// "http://<name>.localhost" on port 80, else with ":<port>" (8800 while unset); no final "/".
std::string site_base_url(std::string_view name_or_cid);

}  // namespace quorvel

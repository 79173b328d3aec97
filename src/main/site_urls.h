#pragma once
// The addresses on this computer at which the main window opens sites: a name's, a site
// address's (CID), the carried site's and the program viewer's, the last two telling the
// page which node to read the network through.
#include <optional>
#include <string>
#include <string_view>

#include "commands.h"

namespace quorvel {

inline constexpr std::string_view kLocalNodeRpc = "http://127.0.0.1:8789";

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%" and two upper-case
// hex digits.
std::string percent_encode(std::string_view text);

// The node address handed to carried pages: the local node's, or an https base address
// (host and optional port only) that the page asked for.
std::string node_rpc_url(std::optional<std::string_view> asked);

Answer name_url(Context& ctx, const Call&, const Args& args);
Answer address_url(Context& ctx, const Call&, const Args& args);
Answer site_url(Context& ctx, const Call&, const Args& args);
Answer tolm_url(Context& ctx, const Call&, const Args& args);

}  // namespace quorvel

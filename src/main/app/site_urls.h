#pragma once
// The addresses on this computer at which the main window opens sites: a name's, a site
// address's (CID), the carried site's and the program viewer's, the last two telling the
// page which node to read the network through.
#include <optional>
#include <string>
#include <string_view>

#include "main/app/state.h"
#include "main/shell/commands.h"

namespace quorvel {

inline constexpr std::string_view kLocalNodeUrl = "http://127.0.0.1:8789";

// The local node's address, or an https base URL (host and optional port) a page asked for.
std::string node_rpc_url(const std::optional<std::string>& asked);

// Every byte but ASCII letters, digits, "-", ".", "_" and "~" as "%" and two upper-case
// hex digits.
std::string percent_encode(std::string_view text);


Answer name_url(Context& ctx, const Call&, const Args& args);
Answer address_url(Context& ctx, const Call&, const Args& args);
Answer site_url(Context& ctx, const Call&, const Args& args);
Answer tolm_url(Context& ctx, const Call&, const Args& args);

}  // namespace quorvel

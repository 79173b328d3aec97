#pragma once
// The node's peers and the network's doors: the built-in lists, the line filters that
// read them and `added-peers.txt`, the peer-address rule, and the node address handed to
// carried pages.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/shell/commands.h"

namespace quorvel {

// The built-in texts, one entry a line, each line ending with a line feed.
const std::string& builtin_peers_text();
const std::string& doors_text();

// The lines of a list text: split at line feeds (a carriage return before one dropped),
// trimmed, without empty lines and "#" comments.
std::vector<std::string> list_lines(std::string_view text);

// "/<dns4|dns6|ip4|ip6|dns>/<host>/tcp/<port>/p2p/<id>".
bool is_peer_multiaddr(std::string_view text);

// The peers of `text` that pass is_peer_multiaddr, each once, appended to `kept`.
void peer_lines(std::string_view text, std::vector<std::string>& kept);

// `added-peers.txt` as text; a file that is missing, unreadable or not UTF-8 reads as empty.
std::string read_added_peers(const std::filesystem::path& file);

// The value of --bootnodes: the built-in peers, then those of the node folder's
// `added-peers.txt`, joined with ","; empty when there are none.
std::string load_bootnodes(const std::filesystem::path& node_dir);

// The lines of a doors text that are https base URLs, trailing "/" removed.
std::vector<std::string> door_lines(std::string_view text);
std::vector<std::string> default_doors();

inline constexpr std::string_view kLocalNodeUrl = "http://127.0.0.1:8789";
// The local node's address, or an https base URL (host and optional port) a page asked for.
std::string node_rpc_url(const std::optional<std::string>& asked);

Answer doors(Context& ctx, const Call&, const Args&);

}  // namespace quorvel

#pragma once
// The node's peers: the peer-address rule and the peers the person added in
// `added-peers.txt`, joined with the built-in ones into the node's --bootnodes.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// "/<dns4|dns6|ip4|ip6|dns>/<host>/tcp/<port>/p2p/<id>".
bool is_peer_multiaddr(std::string_view text);

// The peers of `text` that pass is_peer_multiaddr, each once, appended to `kept`.
void peer_lines(std::string_view text, std::vector<std::string>& kept);

// `added-peers.txt` as text; a file that is missing, unreadable or not UTF-8 reads as empty.
std::string read_added_peers(const std::filesystem::path& file);

// The value of --bootnodes: the built-in peers, then those of the node folder's
// `added-peers.txt`, joined with ","; empty when there are none.
std::string load_bootnodes(const std::filesystem::path& node_dir);

}  // namespace quorvel

/*
 * Turns plain text into the comma-joined list the node takes as its bootnodes. load_bootnodes
 * passes the built-in text and then the file's text through peer_lines, which drops lines that
 * is_peer_multiaddr rejects. Both passes append to one vector, which carries order and uniqueness
 * across the two sources: a built-in peer keeps its place when the file repeats it. No error is
 * reported from here; a bad line or file just adds nothing.
 */
#include "main/node/peers.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "main/base/files.h"
#include "main/base/text.h"
#include "main/settings/lists.h"

namespace quorvel {

namespace {

bool all_alphanumeric(std::string_view s) {
  for (char c : s) {
    // isalnum is undefined for negative values, which a plain char above 127 can be, hence the
    // cast.
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

std::string read_added_peers(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text || !is_utf8(*text)) return {};
  return std::move(text.value());
}

bool is_peer_multiaddr(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = text.find('/', start);
    pieces.push_back(text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (pieces.size() != 7 || !pieces[0].empty()) return false;
  static constexpr std::string_view kinds[] = {"dns4", "dns6", "ip4", "ip6", "dns"};
  if (std::find(std::begin(kinds), std::end(kinds), pieces[1]) == std::end(kinds)) return false;
  std::string_view host = pieces[2];
  if (host.empty()) return false;
  for (char c : host) {
    // No comma passes here, nor in the port or the id, so joining with "," stays unambiguous.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != ':') return false;
  }
  if (pieces[3] != "tcp") return false;
  std::string_view port = pieces[4];
  // from_chars accepts no plus sign, so one is dropped first: "+80" reads as 80, while "++80"
  // fails. It also reports 65536 as out of range, and the end check refuses "80x".
  if (!port.empty() && port.front() == '+') port.remove_prefix(1);
  std::uint16_t number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0) return false;
  if (pieces[5] != "p2p") return false;
  std::string_view id = pieces[6];
  return id.size() >= 46 && id.size() <= 64 && all_alphanumeric(id);
}

void peer_lines(std::string_view text, std::vector<std::string>& kept) {
  for (std::string& line : list_lines(text)) {
    if (!is_peer_multiaddr(line)) continue;
    // Compares the exact text, so the same peer written with "+80" and "80" is kept twice.
    if (std::find(kept.begin(), kept.end(), line) != kept.end()) continue;
    kept.push_back(std::move(line));
  }
}

std::string load_bootnodes(const std::filesystem::path& node_dir) {
  std::vector<std::string> kept;
  peer_lines(builtin_peers_text(), kept);
  peer_lines(read_added_peers(node_dir / "added-peers.txt"), kept);
  std::string joined;
  for (const std::string& p : kept) joined += (joined.empty() ? "" : ",") + p;
  return joined;
}

}  // namespace quorvel

#pragma once
// The lists the application carries in its settings file: the node's built-in peers and
// the network's doors, and the line rules that read such lists. The node supervisor and the
// site servers both read them.
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

// The built-in texts, one entry a line, each line ending with a line feed.
const std::string& builtin_peers_text();
const std::string& doors_text();

// The lines of a list text: split at line feeds (a carriage return before one dropped),
// trimmed, without empty lines and "#" comments.
std::vector<std::string> list_lines(std::string_view text);

// The lines of a doors text that are https base URLs, trailing "/" removed.
std::vector<std::string> door_lines(std::string_view text);
std::vector<std::string> default_doors();

}  // namespace quorvel

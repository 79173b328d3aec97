#pragma once
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel {

// Keys sorted by byte order (std::map), which is the order every data file and every
// member-by-member answer uses.
using json = nlohmann::json;

// Pretty JSON with two-space indentation and no final line feed; invalid UTF-8 in a
// text is replaced, never a reason to fail.
std::string to_file_text(const json& value);

// Compact JSON, keys in byte order, invalid UTF-8 replaced.
std::string to_compact(const json& value);

// Parses a JSON text; none when it is not exactly one JSON value.
std::optional<json> parse_json(std::string_view text);

}  // namespace quorvel

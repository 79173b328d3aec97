#pragma once
// Small text rules shared by the commands and the servers: trimming, ASCII case, hex digits.
#include <string>
#include <string_view>

namespace quorvel {

// Removes white space at both ends, Unicode white space included (a no-break space pasted
// along with a key is as invisible to the person as a blank).
std::string_view trim_space(std::string_view text);

// ASCII letters to lower case; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Equal once ASCII letters are folded to lower case (header names, origins).
bool equals_ignoring_case(std::string_view a, std::string_view b);

bool is_hex_digits(std::string_view text);

// Percent-encoding: ASCII letters, digits and the bytes of `keep` stay, a space becomes "+"
// when `space_as_plus`, every other byte "%" and two upper-case hex digits.
std::string percent_escape(std::string_view text, std::string_view keep, bool space_as_plus = false);

// The first `count` characters (Unicode scalar values) of UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t count);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

}  // namespace quorvel

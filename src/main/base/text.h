#pragma once
// The text rules every subsystem shares: trimming, ASCII case, hex digits, UTF-8 checks and
// repair, percent-coding and base64. One copy of each, free of the process's locale.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The bytes that C's isspace takes for white space in the "C" locale.
bool is_blank(char c);

// Removes ASCII white space (space, tab, line feed, vertical tab, form feed, carriage
// return) at both ends.
std::string_view trim_blank(std::string_view text);

// Removes white space at both ends, Unicode white space included (a no-break space pasted
// along with a key is as invisible to the person as a blank).
std::string_view trim_space(std::string_view text);

// ASCII letters to lower case; every other byte unchanged.
std::string ascii_lower(std::string_view text);

// Equal once ASCII letters are folded to lower case (header names, origins).
bool equals_ignoring_case(std::string_view a, std::string_view b);

bool is_hex_digits(std::string_view text);
// Two lower-case hex digits a byte.
std::string hex_encode(std::string_view bytes);
// The bytes of an even number of hex digits, either case; none for any other text.
std::optional<std::string> hex_decode(std::string_view digits);

// Percent-encoding: ASCII letters, digits and the bytes of `keep` stay, a space becomes "+"
// when `space_as_plus`, every other byte "%" and two upper-case hex digits.
std::string percent_escape(std::string_view text, std::string_view keep, bool space_as_plus = false);

// "%xx" (either case) decoded, every other byte kept as it is ("+" included).
std::string percent_decode(std::string_view text);

// The first `count` characters (Unicode scalar values) of UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t count);

// Whether the bytes are valid UTF-8.
bool is_utf8(std::string_view bytes);
// The text with each maximal invalid subsequence replaced by one U+FFFD, as browsers decode;
// valid text unchanged.
std::string lossy_utf8(std::string_view bytes);

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// None unless the text is whole groups of four base64 characters.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quorvel

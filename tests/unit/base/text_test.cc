/*
 * Pins the text helpers with tables of input and expected output, among them bytes above 0x7f,
 * malformed sequences, empty strings and embedded NULs. The hex and Base64 tables are run in both
 * directions.
 */
#include "main/base/text.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(Text, TrimSpaceTakesUnicodeWhiteSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\n", "x"},
      {"\u00a0x\u3000", "x"},
      {"\u2003\u2028x\u205f\u0085", "x"},
      {"\u200bx", "\u200bx"},  // a zero-width space is no white space
      {"é ", "é"},
      {"", ""},
      {" \u00a0 ", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_space(in), out) << in;
}

TEST(Text, TrimBlankTakesOnlyAsciiWhiteSpace) {
  EXPECT_EQ(trim_blank(" \t\r\n\v\fa b\f\v\n\r\t "), "a b");
  EXPECT_EQ(trim_blank("\u00a0a\u00a0"), "\u00a0a\u00a0");
  EXPECT_EQ(trim_blank("   "), "");
}

TEST(Text, LowerCaseIsAsciiOnly) {
  // Bytes above 0x7f stay as they are whatever the locale: "\xc3\x89" is "É" in UTF-8.
  EXPECT_EQ(ascii_lower("AbC-\xc3\x89-\xc9-Z"), "abc-\xc3\x89-\xc9-z");
  EXPECT_TRUE(equals_ignoring_case("Content-Type", "content-TYPE"));
  // The lengths must match too; a common start is not enough.
  EXPECT_FALSE(equals_ignoring_case("a", "ab"));
}

TEST(Text, PercentDecode) {
  // A percent sign without two hex digits after it stays as it is, and so does a plus. The %00 row
  // gives its length because a plain C string would end at the NUL.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a%20b", "a b"},   {"%2f%2F", "//"},     {"100%", "100%"},     {"%zz%4", "%zz%4"},
      {"a+b", "a+b"},     {"%00x", std::string("\0x", 2)}, {"", ""}, {"%e2%82%ac", "\u20ac"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
  // The second argument lists characters left alone, and the flag turns a blank into a plus, which
  // percent_decode wouldn't turn back.
  EXPECT_EQ(percent_escape("a b/\u00e9", "/", true), "a+b/%C3%A9");
}

TEST(Text, Hex) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {std::string("\0\x01\x7f\x80\xff", 5), "00017f80ff"}, {"\xab\xcd", "abcd"},
  };
  for (const auto& [bytes, digits] : cases) {
    EXPECT_EQ(hex_encode(bytes), digits);
    EXPECT_EQ(hex_decode(digits), bytes);
  }
  EXPECT_EQ(hex_decode("ABcd"), "\xab\xcd");
  // An odd length, a sign, a blank or an 0x prefix refuses the whole string; nothing is decoded in
  // part.
  for (std::string bad : {"a", "abc", "0g", "0x00", " 00", "+1", "-1"}) EXPECT_EQ(hex_decode(bad), std::nullopt) << bad;
}

TEST(Text, Utf8CheckAndRepair) {
  // Each maximal invalid subsequence becomes one U+FFFD, as a browser decodes.
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain \u20ac", "plain \u20ac"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xe2\x82", r},                    // cut short: one replacement
      {"\xe2\x82z", r + "z"},
      {"\xe0\x80\x80", r + r + r},          // overlong: no valid prefix
      {"\xed\xa0\x80", r + r + r},          // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xf0\x9f\x98", r},
      {"\xc0\xaf", r + r},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(lossy_utf8(in), out) << in;
    // Valid text is exactly the text that the repair leaves unchanged.
    EXPECT_EQ(is_utf8(in), in == out) << in;
  }
  // The limit counts characters, not bytes: the two kept here take four bytes.
  EXPECT_EQ(utf8_prefix("a\u20acb", 2), "a\u20ac");
  EXPECT_EQ(utf8_prefix("ab", 5), "ab");
}

TEST(Text, Base64) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {std::string("\0\xff", 2), "AP8="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text);
    EXPECT_EQ(base64_decode(text), bytes);
  }
  // The padding must complete the group of four.
  EXPECT_EQ(base64_decode("Zg="), std::nullopt);
  EXPECT_EQ(base64_decode("Z!=="), std::nullopt);
}

}  // namespace
}  // namespace quorvel

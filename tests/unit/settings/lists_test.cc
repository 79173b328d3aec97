/*
 * Checks how two line-based settings texts become lists of entries, the second one also turning
 * lines into https addresses and dropping those that do not qualify.
 */
#include "main/settings/lists.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

TEST(ListLines, TrimmedWithoutBlanksAndComments) {
  EXPECT_EQ(list_lines("  one \r\n\n# two\n\tthree\n  # four\nlast"),
            (std::vector<std::string>{"one", "three", "last"}));
  EXPECT_TRUE(list_lines("").empty());
  EXPECT_TRUE(list_lines("\n\r\n \n").empty());
}

TEST(DoorLines, Table) {
  EXPECT_EQ(door_lines("# comment https://a.example\n"
                       "  https://kept.example  \r\n"
                       "https://with space.example\n"
                       "http://plain.example\n"
                       "https://slashes.example///\n"
                       "https://\n"
                       "\n"
                       "https://last.example:8443"),
            (std::vector<std::string>{"https://kept.example", "https://slashes.example", "https:",
                                      "https://last.example:8443"}));
  EXPECT_TRUE(door_lines("").empty());
}

}  // namespace
}  // namespace quorvel

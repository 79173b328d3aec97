/*
 * Checks that the script bytes built into the program equal the source file, byte for byte.
 */
#include "main/sites/talk_script.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

TEST(TalkScript, EmbeddedBytesAreTheSourceFile) {
  std::ifstream in(QUORVEL_TALK_JS, std::ios::binary);
  ASSERT_TRUE(in) << QUORVEL_TALK_JS;
  std::string file{std::istreambuf_iterator<char>(in), {}};
  std::string embedded(reinterpret_cast<const char*>(quorvel::kTalkJs), quorvel::kTalkJsSize);
  // Two empty strings would also match, so an empty file fails here.
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(embedded, file);
}

}  // namespace

/*
 * Checks the limits on automatic fetches with times passed in by hand, so no test has to wait.
 */
#include "main/sites/fetch_caps.h"

#include <gtest/gtest.h>

namespace quorvel {
namespace {
using namespace std::chrono_literals;

TEST(AutomaticFetches, CapsAtOnceAndPerMinute) {
  AutomaticFetches caps({.at_once = 2, .per_minute = 3, .running = 30s});
  auto t0 = AutomaticFetches::Clock::now();
  EXPECT_TRUE(caps.take("a", t0));
  EXPECT_TRUE(caps.take("b", t0));
  EXPECT_TRUE(caps.take("a", t0 + 1s)) << "one under way may be asked again";
  EXPECT_FALSE(caps.take("c", t0 + 1s)) << "two at once";
  caps.done("a");
  EXPECT_TRUE(caps.take("c", t0 + 2s));
  caps.done("b");
  caps.done("c");
  // Starts at 0, 0 and 2 s fill the minute; by 61 s the first two are too old to count.
  EXPECT_FALSE(caps.take("d", t0 + 3s)) << "three in the last minute";
  EXPECT_TRUE(caps.take("d", t0 + 61s));
  // One nobody marks done stops counting after a while.
  EXPECT_TRUE(caps.take("e", t0 + 62s));
  EXPECT_FALSE(caps.take("f", t0 + 63s));
  // d and e started at 61 and 62 s and were never marked done, so their 30 s have run out.
  EXPECT_TRUE(caps.take("f", t0 + 92s));
}

}  // namespace
}  // namespace quorvel

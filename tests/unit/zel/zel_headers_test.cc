// The stand-in node's difficulty rule against the answers computed independently for the
// light client (ui/net/node/test/light_vectors.json): what it mines, the light client accepts.
#include "headers.h"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zel::ledger {
namespace {

TEST(ZelHeaders, ExpectedBitsAgreeWithTheKnownAnswers) {
  std::ifstream in(ZEL_LIGHT_VECTORS);
  ASSERT_TRUE(in.good());
  auto v = nlohmann::json::parse(in);
  int checked = 0;
  for (const auto& c : v["expected"]) {
    // The refused windows can't come from the stand-in's own chain.
    if (!c.contains("bits")) continue;
    std::vector<Header> before;
    for (const auto& h : c["before"]) {
      Header x;
      x.time = uint64_t(h["time"].get<int64_t>());
      x.bits = h["bits"].get<uint32_t>();
      before.push_back(x);
    }
    EXPECT_EQ(expected_bits(c["height"].get<uint64_t>(), before, c["limit"].get<uint32_t>()), c["bits"].get<uint32_t>())
        << c["what"].get<std::string>();
    ++checked;
  }
  EXPECT_GT(checked, 40);
}

std::vector<Header> timed(std::initializer_list<uint64_t> times) {
  std::vector<Header> out;
  for (uint64_t t : times) out.push_back(Header{.time = t});
  return out;
}

TEST(ZelHeaders, StampsStayInThePastAndAboveTheMedianOfEleven) {
  struct Case {
    const char* what;
    std::vector<Header> before;
    uint64_t wanted, now, stamp;
  };
  const Case cases[] = {
      {"as wanted", timed({100, 220, 340}), 460, 10'000, 460},
      {"never past the clock", timed({100, 220, 340}), 460, 400, 400},
      {"a time under the median", timed({100, 220, 340}), 200, 10'000, 221},
      // the median of the last eleven (of twelve): 6, so at least 7
      {"a time-warped run", timed({50, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}), 2, 10'000, 7},
      {"the median wins over a clock behind it", timed({500, 600, 700}), 800, 300, 601},
      {"the first block after the genesis", timed({100}), 100, 10'000, 101},
  };
  for (const auto& c : cases) EXPECT_EQ(stamp_time(c.before, c.wanted, c.now), c.stamp) << c.what;
  EXPECT_EQ(median_time(timed({9, 1, 5, 3})), 5u);
  EXPECT_EQ(median_time({}), 0u);
}

}  // namespace
}  // namespace zel::ledger

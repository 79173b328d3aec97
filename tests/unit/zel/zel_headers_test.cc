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

}  // namespace
}  // namespace zel::ledger

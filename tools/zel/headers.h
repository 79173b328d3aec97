#pragma once
// The difficulty rule that every header after the first must follow.
#include <cstdint>
#include <vector>

#include "ledger_tx.h"

namespace zel::ledger {

// The bits the block at `height` must carry, from the headers before it (oldest first; the
// last 45 are enough). A window that breaks the rule gives the limit bits.
uint32_t expected_bits(uint64_t height, const std::vector<Header>& before, uint32_t limit_bits);

}  // namespace zel::ledger

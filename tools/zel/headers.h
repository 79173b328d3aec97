#pragma once
// The difficulty rule that every header after the first must follow.
#include <cstdint>
#include <vector>

#include "ledger_tx.h"

namespace zel::ledger {

// The bits the block at `height` must carry, from the headers before it (oldest first; the
// last 45 are enough). A window that breaks the rule gives the limit bits.
uint32_t expected_bits(uint64_t height, const std::vector<Header>& before, uint32_t limit_bits);

// The median time of the last eleven headers of `before` (fewer at the start; 0 for none).
// Clients refuse a header not above it.
uint64_t median_time(const std::vector<Header>& before);

// The time to stamp on a block mined at `now` (seconds) after `before`: `wanted`, but never past
// `now`, since clients refuse headers from the future, and always above the median of the
// eleven before it. A history mined quickly thus lies in the past (mined at the clock faster
// than a block in about six a second, it runs ahead a second per six blocks, as it must).
uint64_t stamp_time(const std::vector<Header>& before, uint64_t wanted, uint64_t now);

}  // namespace zel::ledger

#pragma once
// A local network of one: the stand-in mines its own blocks at a steady pace and counts
// itself as its peer, so the application sees a network that moves, with nothing outside.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ledger.h"

namespace zel {

// Mines one block through the ledger every `every` until the process ends. `lock` is held
// around each block, as around every request.
void mine_steadily(Ledger& ledger, std::chrono::milliseconds every, std::function<void(std::function<void()>)> lock);

// The node's health as a local network shows it: one peer, which is as far as this node.
std::optional<RestAnswer> local_health(const RestAnswer& health);

}  // namespace zel

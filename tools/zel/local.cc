#include "local.h"

#include <thread>

#include <nlohmann/json.hpp>

namespace zel {

void mine_steadily(Ledger& ledger, std::chrono::milliseconds every, std::function<void(std::function<void()>)> lock) {
  std::thread([&ledger, every, lock] {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      next += every;
      std::this_thread::sleep_until(next);
      try {
        lock([&] { ledger.handle("POST", "/test/ledger/mine", "{}"); });
      } catch (...) {
        // A block that failed is tried again at the next beat.
      }
    }
  }).detach();
}

std::optional<RestAnswer> local_health(const RestAnswer& health) {
  auto j = nlohmann::json::parse(health.body, nullptr, false);
  if (health.status != 200 || !j.is_object() || !j.contains("height")) return std::nullopt;
  j["peer_count"] = 1;
  j["best_peer_height"] = j["height"];
  return RestAnswer{200, j.dump(), health.content_type};
}

}  // namespace zel

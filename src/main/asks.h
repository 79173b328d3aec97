#pragma once
// Site asks waiting for the person's answer, and what the approval window shows.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "json.h"

namespace quorvel {

struct Asks {
  std::mutex mu;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, std::function<void(int status, std::string body)>> pending;
};

struct AskShown {
  std::mutex mu;
  std::optional<json> ask;
};

struct AskFromMain {
  std::atomic<bool> value{false};
};

}  // namespace quorvel

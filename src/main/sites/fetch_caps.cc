#include "main/sites/fetch_caps.h"

namespace quorvel {

bool AutomaticFetches::take(const std::string& what, Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::erase_if(running_, [now](const auto& item) { return item.second <= now; });
  count_ = running_.size();
  while (!started_.empty() && started_.front() <= now - std::chrono::minutes(1)) started_.pop_front();
  if (running_.contains(what)) return true;
  if (running_.size() >= limits_.at_once || started_.size() >= limits_.per_minute) return false;
  running_.emplace(what, now + limits_.running);
  count_ = running_.size();
  started_.push_back(now);
  return true;
}

void AutomaticFetches::done(const std::string& what) {
  // Every served file passes here: nothing to do costs no lock.
  if (count_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard lock(mu_);
  running_.erase(what);
  count_ = running_.size();
}

}  // namespace quorvel

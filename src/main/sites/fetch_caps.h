#pragma once
// How many fetches and look-ups the name server may start by itself (its want-site and
// want-name events): a page must not be able to make the application fetch without limit.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace quorvel {

class AutomaticFetches {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    std::size_t at_once = 6;
    std::size_t per_minute = 20;
    // A fetch that nothing marks done counts as running this long.
    std::chrono::milliseconds running{std::chrono::minutes(2)};
  };

  AutomaticFetches() = default;
  explicit AutomaticFetches(Limits limits) : limits_(limits) {}

  // Whether `what` may be asked for now. One already running may be asked again (the
  // window fetches it once); a new one counts against both caps.
  bool take(const std::string& what, Clock::time_point now = Clock::now());
  // The site is here, or the name has its answer.
  void done(const std::string& what);

 private:
  Limits limits_;
  std::atomic<std::size_t> count_{0};  // running_.size(), read without the lock
  std::mutex mu_;
  std::map<std::string, Clock::time_point> running_;  // until when it counts
  std::deque<Clock::time_point> started_;             // within the last minute
};

}  // namespace quorvel

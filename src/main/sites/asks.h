#pragma once
// Site asks waiting for the person's answer, and what the approval window shows.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "main/base/json.h"
#include "main/base/result.h"

namespace quorvel {

// Answers a parked request: a status and the JSON body.
using AskResponder = std::function<void(int status, const json& body)>;

class Asks {
 public:
  struct Limits {
    std::chrono::milliseconds deadline{std::chrono::seconds(300)};
    // A page must not be able to hold thousands of requests open, nor the name server's
    // connections: the total stays well under what parked requests may hold there. One
    // site's share stays well under half of it, so that no site, nor two, can keep every
    // other site from asking.
    std::size_t per_site = 16;
    std::size_t total = 64;
  };

  Asks() = default;
  explicit Asks(Limits limits) : limits_(limits) {}
  ~Asks();
  Asks(const Asks&) = delete;
  Asks& operator=(const Asks&) = delete;

  // Records a new ask for `site` (what one site's asks are counted by) and returns its id (1 for the first of a run); the
  // responder is called exactly once: with the answer, or at the deadline. The error text
  // when the site or the application already holds as many asks as it may.
  Result<std::uint64_t> park(const std::string& site, AskResponder respond);

  // The ok answer when `ok` holds a value, else the error (by default "Declined in
  // Quorvel."). False when the id is unknown, answered or past its deadline.
  bool answer(std::uint64_t id, const std::optional<json>& ok, const std::optional<std::string>& error);

  // The ask's client has gone: it is answered (to nobody) and forgotten. False when the
  // id is unknown.
  bool forget(std::uint64_t id);

  std::size_t pending_count();

 private:
  struct Pending {
    std::string site;
    std::chrono::steady_clock::time_point deadline;
    AskResponder respond;
  };
  void watch();

  Limits limits_;
  std::atomic<std::uint64_t> next_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::uint64_t, Pending> pending_;
  std::thread timer_;
  bool stopping_ = false;
};

}  // namespace quorvel

#include "main/sites/asks.h"

#include <vector>

namespace quorvel {

namespace {
json error_body(const std::string& text) { return json{{"error", text}}; }
}  // namespace

Asks::~Asks() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
}

Result<std::uint64_t> Asks::park(const std::string& site, AskResponder respond) {
  std::lock_guard lock(mu_);
  if (pending_.size() >= limits_.total) return err("Too many asks are waiting in Quorvel.");
  std::size_t of_site = 0;
  for (const auto& [id, p] : pending_) of_site += p.site == site;
  if (of_site >= limits_.per_site) return err("This site has too many asks waiting in Quorvel.");
  std::uint64_t id = ++next_;
  pending_.emplace(id, Pending{site, std::chrono::steady_clock::now() + limits_.deadline, std::move(respond)});
  // One timer for every deadline, not a thread per ask.
  if (!timer_.joinable()) timer_ = std::thread([this] { watch(); });
  cv_.notify_all();
  return id;
}

bool Asks::answer(std::uint64_t id, const std::optional<json>& ok, const std::optional<std::string>& error) {
  AskResponder respond;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    respond = std::move(it->second.respond);
    pending_.erase(it);
  }
  cv_.notify_all();
  if (ok && !ok->is_null()) respond(200, *ok);
  else respond(403, error_body(error.value_or("Declined in Quorvel.")));
  return true;
}

bool Asks::forget(std::uint64_t id) {
  AskResponder respond;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    respond = std::move(it->second.respond);
    pending_.erase(it);
  }
  cv_.notify_all();
  respond(410, error_body("The page that asked has gone."));
  return true;
}

std::size_t Asks::pending_count() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

void Asks::watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto now = std::chrono::steady_clock::now();
    std::vector<AskResponder> expired;
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.deadline <= now) {
        expired.push_back(std::move(it->second.respond));
        it = pending_.erase(it);
      } else {
        next = std::min(next, it->second.deadline);
        ++it;
      }
    }
    if (!expired.empty()) {
      lock.unlock();
      for (auto& respond : expired) {
        try {
          respond(403, error_body("Nobody answered in Quorvel."));
        } catch (...) {
          // One answer that can't go out must not stop the deadlines of the others.
        }
      }
      lock.lock();
      continue;
    }
    if (next == std::chrono::steady_clock::time_point::max()) cv_.wait(lock);
    else cv_.wait_until(lock, next);
  }
}

}  // namespace quorvel

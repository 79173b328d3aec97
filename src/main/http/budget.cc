#include "main/http/budget.h"

#include <algorithm>
#include <mutex>

#include <sys/resource.h>
#include <time.h>

namespace quorvel::http {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<Budget*> budgets;
  std::size_t counted = 0;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: detached threads may still close connections
  return *r;
}

std::size_t open_file_limit() {
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(l.rlim_cur);
}

// All servers' connections together, read once the limit has been raised.
std::size_t connection_budget() {
  static const std::size_t budget = std::clamp<std::size_t>(open_file_limit() / 2, 64, 8192);
  return budget;
}

}  // namespace

std::int64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

Budget::Budget(BudgetCaps caps) : caps_(caps) {
  std::lock_guard lock(registry().mu);
  registry().budgets.push_back(this);
}

Budget::~Budget() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.budgets.erase(std::find(r.budgets.begin(), r.budgets.end(), this));
}

std::size_t Budget::counted() const {
  std::lock_guard lock(registry().mu);
  return counted_;
}

// The longest-idle connection (of `peer` only, when given) that may be closed: one
// waiting for its client, or writing to a client that has taken nothing for a while;
// never one whose request is being answered.
Budget::Entry* Budget::longest_idle(const PeerKey* peer, std::int64_t now) {
  Entry* best = nullptr;
  std::int64_t oldest = 0;
  for (Entry& e : entries_) {
    if (e.closing || (peer && !(e.peer == *peer))) continue;
    std::int64_t at = e.conn->last_active();
    Phase phase = e.conn->phase();
    if (phase == Phase::handling || (phase == Phase::writing && now - at < caps_.stall_ms)) continue;
    if (!best || at < oldest) {
      best = &e;
      oldest = at;
    }
  }
  return best;
}

bool Budget::admit(const PeerKey& peer, Budgeted* c, Slot& slot) {
  auto& r = registry();
  std::int64_t now = now_ms();
  std::shared_ptr<Budgeted> victim;
  {
    std::lock_guard lock(r.mu);
    std::size_t of_peer = 0;
    for (const Entry& e : entries_) of_peer += !e.closing && e.peer == peer;
    bool full = true;
    Budget* owner = this;
    Entry* pick = nullptr;
    if (of_peer >= caps_.max_per_peer) {
      pick = longest_idle(&peer, now);
    } else if (counted_ >= caps_.max_connections) {
      pick = longest_idle(nullptr, now);
    } else if (r.counted >= connection_budget()) {
      Budget* fullest = this;
      for (Budget* other : r.budgets) {
        if (other->counted_ > fullest->counted_) fullest = other;
      }
      owner = fullest;
      pick = fullest->longest_idle(nullptr, now);
      if (!pick && fullest != this) owner = this, pick = longest_idle(nullptr, now);
    } else {
      full = false;
    }
    if (full) {
      // A connection whose last reference is going is being closed already.
      if (pick) victim = pick->conn->keep();
      if (!victim) return false;
      pick->closing = true;
      --owner->counted_;
      --r.counted;
    }
    entries_.push_back(Entry{peer, c});
    ++counted_;
    ++r.counted;
    slot.it_ = std::prev(entries_.end());
    slot.held_ = true;
  }
  if (victim) victim->close_soon();
  return true;
}

void Budget::release(Slot& slot) {
  if (!slot.held_) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (!slot.it_->closing) {
    --counted_;
    --r.counted;
  }
  entries_.erase(slot.it_);
  slot.held_ = false;
}

void Budget::leave(Slot& slot) {
  if (!slot.held_) return;
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (slot.it_->closing) return;
  slot.it_->closing = true;
  slot.it_->parked = false;
  --counted_;
  --r.counted;
}

bool Budget::park(Slot& slot) {
  if (!slot.held_) return false;
  std::lock_guard lock(registry().mu);
  if (slot.it_->closing) return false;
  if (slot.it_->parked) return true;
  std::size_t parked = 0;
  for (const Entry& e : entries_) parked += e.parked && !e.closing;
  if (parked >= caps_.max_parked) return false;
  slot.it_->parked = true;
  return true;
}

void Budget::unpark(Slot& slot) {
  if (!slot.held_) return;
  std::lock_guard lock(registry().mu);
  slot.it_->parked = false;
}

std::vector<std::shared_ptr<Budgeted>> Budget::open() {
  std::vector<std::shared_ptr<Budgeted>> out;
  std::lock_guard lock(registry().mu);
  for (Entry& e : entries_) {
    if (auto c = e.conn->keep()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quorvel::http

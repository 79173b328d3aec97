#include "main/http/budget.h"

#include <algorithm>
#include <mutex>

#include <sys/resource.h>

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
// waiting for its client, never one whose request is being answered.
Budget::Entry* Budget::longest_idle(const PeerKey* peer) {
  Entry* best = nullptr;
  std::int64_t oldest = 0;
  for (Entry& e : entries_) {
    if (e.closing || e.conn->phase() != Phase::reading || (peer && !(e.peer == *peer))) continue;
    std::int64_t at = e.conn->last_active();
    if (!best || at < oldest) {
      best = &e;
      oldest = at;
    }
  }
  return best;
}

bool Budget::admit(const PeerKey& peer, Budgeted* c, Slot& slot) {
  auto& r = registry();
  std::shared_ptr<Budgeted> victim;
  {
    std::lock_guard lock(r.mu);
    std::size_t of_peer = 0;
    for (const Entry& e : entries_) of_peer += !e.closing && e.peer == peer;
    bool full = true;
    Budget* owner = this;
    Entry* pick = nullptr;
    if (of_peer >= caps_.max_per_peer) {
      pick = longest_idle(&peer);
    } else if (counted_ >= caps_.max_connections) {
      pick = longest_idle(nullptr);
    } else if (r.counted >= connection_budget()) {
      Budget* fullest = this;
      for (Budget* other : r.budgets) {
        if (other->counted_ > fullest->counted_) fullest = other;
      }
      owner = fullest;
      pick = fullest->longest_idle(nullptr);
      if (!pick && fullest != this) owner = this, pick = longest_idle(nullptr);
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

std::vector<std::shared_ptr<Budgeted>> Budget::open() {
  std::vector<std::shared_ptr<Budgeted>> out;
  std::lock_guard lock(registry().mu);
  for (Entry& e : entries_) {
    if (auto c = e.conn->keep()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace quorvel::http

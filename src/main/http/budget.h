#pragma once
// Inside the HTTP layer only: how many connections each server holds, by peer and in all,
// and which one gives way when a newcomer arrives at a cap. Every server's connections
// also share one budget under the process's open-file limit. One lock for all servers;
// it is never held across I/O.
#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

namespace quorvel::http {

// Where a connection comes from, ports aside.
struct PeerKey {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};
  bool operator==(const PeerKey&) const = default;
};

enum class Phase { reading, handling, writing };

// Milliseconds of the monotonic clock that connections and the budget share. Read several
// times for every request, so the cheap coarse clock (a tick of a few milliseconds): the
// deadlines are seconds long and the idle order needs no finer.
std::int64_t now_ms();

// What the budget reads of a connection, from any thread.
class Budgeted {
 public:
  virtual std::int64_t last_active() const = 0;
  virtual Phase phase() const = 0;
  // The connection, or none when its last owner is letting it go.
  virtual std::shared_ptr<Budgeted> keep() = 0;
  // From any thread: closes it on its own loop.
  virtual void close_soon() = 0;

 protected:
  ~Budgeted() = default;
};

struct BudgetCaps {
  std::size_t max_connections = 512;
  std::size_t max_per_peer = 384;
  std::size_t max_parked = 128;
  // A connection writing an answer that has moved nothing for this long may give way.
  std::int64_t stall_ms = 2000;
};

class Budget {
  struct Entry {
    PeerKey peer;
    Budgeted* conn;
    bool closing = false;  // picked to make room, or shut: no longer counted
    bool parked = false;
  };

 public:
  // A connection's place in its server's budget.
  class Slot {
    friend class Budget;
    std::list<Entry>::iterator it_;
    bool held_ = false;
  };

  explicit Budget(BudgetCaps caps);
  ~Budget();
  Budget(const Budget&) = delete;
  Budget& operator=(const Budget&) = delete;

  // Counts `c` in, making room at a cap by closing the longest-idle connection (of that
  // peer, of this server, or of the fullest server); false when nothing under the cap may
  // give way. A connection whose request is being answered never does.
  bool admit(const PeerKey& peer, Budgeted* c, Slot& slot);
  // From the connection's destructor: its place is given back.
  void release(Slot& slot);
  // Once shut: no longer counted, though the object may live on a while.
  void leave(Slot& slot);
  // Marks the connection's request as one that waits long for its answer; false when
  // parked requests already hold as many connections as they may.
  bool park(Slot& slot);
  void unpark(Slot& slot);
  // Every connection still alive, e.g. to close them all.
  std::vector<std::shared_ptr<Budgeted>> open();
  std::size_t counted() const;

 private:
  Entry* longest_idle(const PeerKey* peer, std::int64_t now);

  BudgetCaps caps_;
  std::list<Entry> entries_;
  std::size_t counted_ = 0;
};

}  // namespace quorvel::http

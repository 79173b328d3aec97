#include "main/app/state.h"

namespace quorvel {

void StartupDone::mark() {
  std::lock_guard lock(mu_);
  done_ = true;
  cv_.notify_all();
}

void StartupDone::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

}  // namespace quorvel

#pragma once
// The stand-in node's ledger: blocks, coins, the mempool and the REST routes that read and
// write them. The node program offers every REST request here first.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zel {

struct RestAnswer {
  int status;
  std::string body;
  std::string content_type = "application/json";
};

class Ledger {
 public:
  // Test mode adds the test-only controls under /test/ledger/ and uses the test network's
  // identifier and an easy difficulty.
  // `release_pow` mines the test network at the release network's proof-of-work limit.
  explicit Ledger(bool test_mode, bool release_pow = false);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // None when the request is not one of the ledger's routes. Safe to call from several threads.
  std::optional<RestAnswer> handle(std::string_view method, std::string_view target, std::string_view body);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zel

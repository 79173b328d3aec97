#pragma once
// Door mode: a public node's read routes, answered from an upstream node on loopback. In test
// mode, controls under /test/door/ make it lie (a header's link, bits or proof of work, a
// proof's fields, records left out of event lists, a tip ahead of the truth).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ledger.h"

namespace zel {

class Door {
 public:
  // `upstream` is http://HOST:PORT.
  Door(const std::string& upstream, bool test_mode);
  ~Door();
  Door(const Door&) = delete;
  Door& operator=(const Door&) = delete;

  // None when the request is not one of the door's routes. Safe to call from several threads.
  std::optional<RestAnswer> handle(std::string_view method, std::string_view target, std::string_view body);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zel

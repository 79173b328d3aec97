#include "ledger.h"

namespace zel {

Ledger::Ledger(bool test_mode) : test_mode_(test_mode) {}

std::optional<RestAnswer> Ledger::handle(std::string_view, std::string_view, std::string_view) {
  // No ledger endpoints yet: the server answers its own paths and 404 for the rest.
  (void)test_mode_;
  return std::nullopt;
}

}  // namespace zel

#pragma once
// The stand-in node's ledger: the REST endpoints that read and write the network's
// records. The server offers every request here first.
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
  explicit Ledger(bool test_mode);
  // The answer to a request this ledger serves; none when the request isn't one of its own.
  std::optional<RestAnswer> handle(std::string_view method, std::string_view target, std::string_view body);

 private:
  bool test_mode_;
};

}  // namespace zel

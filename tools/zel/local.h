#pragma once
// A local network of one: the stand-in mines its own blocks at a steady pace and counts
// itself as its peer, so the application sees a network that moves, with nothing outside.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ledger.h"

namespace zel {

// Calls `mine` every `every` until the process ends.
void mine_steadily(std::chrono::milliseconds every, std::function<void()> mine);

// The node's health as a local network shows it: one peer, which is as far as this node.
std::optional<RestAnswer> local_health(const RestAnswer& health);

// The writes a local ledger took (submits, funding, mining, rules), one JSON line each in a
// file of the node's folder, taken again in order when the node starts: mining reads no
// clock, so the same writes make the same chain, and a local network resumes where it was.
class Journal {
 public:
  explicit Journal(std::filesystem::path file);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Takes the kept writes again; the number taken, or an error text. A last line cut short
  // by a stop mid-write is dropped.
  std::variant<size_t, std::string> replay(Ledger& ledger);
  // Keeps a write when the ledger took it. False when it could not be written.
  bool keep(std::string_view method, std::string_view target, std::string_view body, const RestAnswer& answer);

  // Whether a request is one of the writes kept.
  static bool is_write(std::string_view method, std::string_view target);

 private:
  std::filesystem::path file_;
  std::mutex mu_;
  std::FILE* out_ = nullptr;
};

}  // namespace zel

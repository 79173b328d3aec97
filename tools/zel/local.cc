/*
 * Lets a node run as a network of one: a background beat that mines, a health answer that counts
 * the node as its own peer, and a file of the writes the ledger took. At start replay() feeds that
 * file to the ledger and then opens it for appending, so it has to come before the first keep() of
 * a write, which fails until then.
 */
#include "local.h"

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace zel {

void mine_steadily(std::chrono::milliseconds every, std::function<void()> mine) {
  std::thread([every, mine] {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      // Counted from the planned time, not from when mining ended, so the pace doesn't drift:
      // after a 300 ms block at a 1000 ms beat, the sleep is 700 ms.
      next += every;
      std::this_thread::sleep_until(next);
      try {
        mine();
      } catch (...) {
        // A block that failed is tried again at the next beat.
      }
    }
  }).detach();
}

std::optional<RestAnswer> local_health(const RestAnswer& health) {
  auto j = nlohmann::json::parse(health.body, nullptr, false);
  if (health.status != 200 || !j.is_object() || !j.contains("height")) return std::nullopt;
  j["peer_count"] = 1;
  j["best_peer_height"] = j["height"];
  return RestAnswer{200, j.dump(), health.content_type};
}

Journal::Journal(std::filesystem::path file) : file_(std::move(file)) {}

Journal::~Journal() {
  if (out_) std::fclose(out_);
}

bool Journal::is_write(std::string_view method, std::string_view target) {
  if (method != "POST") return false;
  target = target.substr(0, target.find('?'));
  return target == "/tx/submit" || target == "/test/ledger/fund" || target == "/test/ledger/mine" ||
         target == "/test/ledger/rules";
}

std::variant<size_t, std::string> Journal::replay(Ledger& ledger) {
  std::lock_guard lock(mu_);
  std::ifstream in(file_, std::ios::binary);
  size_t taken = 0;
  std::string line;
  std::streamoff whole = 0;
  while (in && std::getline(in, line)) {
    if (in.eof()) break;  // no newline: cut short
    auto j = nlohmann::json::parse(line, nullptr, false);
    // A missing key reads as null and so fails the string check.
    if (!j.is_object() || !j["t"].is_string() || !j["b"].is_string())
      return "line " + std::to_string(taken + 1) + " of " + file_.string() + " is not a kept write";
    auto a = ledger.handle("POST", j["t"].get<std::string>(), j["b"].get<std::string>());
    if (!a || a->status >= 300)
      return "the ledger refused kept write " + std::to_string(taken + 1) + " (" + j["t"].get<std::string>() + ")";
    ++taken;
    // Moves only past a write the ledger took, so it marks where the file may be cut.
    whole = in.tellg();
  }
  in.close();
  // Whatever followed the last whole line is dropped, so the next write starts a line.
  std::error_code ec;
  if (std::filesystem::exists(file_, ec) && std::filesystem::file_size(file_, ec) != static_cast<uintmax_t>(whole))
    std::filesystem::resize_file(file_, static_cast<uintmax_t>(whole), ec);
  out_ = std::fopen(file_.c_str(), "ab");
  if (!out_) return "can't write " + file_.string();
  return taken;
}

bool Journal::keep(std::string_view method, std::string_view target, std::string_view body, const RestAnswer& answer) {
  // True here means there was nothing to keep: a read, or a write the ledger refused.
  if (!is_write(method, target) || answer.status >= 300) return true;
  std::string line;
  try {
    line = nlohmann::json{{"t", std::string(target)}, {"b", std::string(body)}}.dump() + "\n";
  } catch (const std::exception&) {
    return false;  // not UTF-8: the ledger could not have taken it
  }
  std::lock_guard lock(mu_);
  if (!out_) return false;
  // Flushed line by line, so a process that ends without closing the file loses no finished write.
  bool ok = std::fwrite(line.data(), 1, line.size(), out_) == line.size() && std::fflush(out_) == 0;
  return ok;
}

}  // namespace zel

/*
 * Relays a fixed set of read routes to an upstream node over HTTP and can alter the JSON on its
 * way back. A request enters handle, which sends test controls to control and passes known routes
 * to upstream and then to told. control fills the tables of lies and told applies them; both hold
 * the mutex, while the upstream call runs without it, so a slow node doesn't block other requests.
 * Failures of the upstream call surface as exceptions that handle turns into a 502.
 */
#include "door.h"

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>  // Boost 1.74's Asio uses std::exchange without including it
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <nlohmann/json.hpp>

#include "ledger_tx.h"

namespace zel {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using json = nlohmann::json;
using namespace ledger;

RestAnswer answer(int status, const json& body) { return RestAnswer{status, body.dump()}; }

// Runs of slashes and a trailing slash give no empty parts: "/tx//ab/" becomes "tx" and "ab".
// Parts are left percent-encoded.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at < path.size()) {
    if (path[at] == '/') {
      ++at;
      continue;
    }
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    parts.emplace_back(path.substr(at, end - at));
    at = end;
  }
  return parts;
}

enum class Break { link, bits, pow };

}  // namespace

// host, port and test are set in the constructor and only read afterwards. The tables and
// tip_ahead change while requests run, so they are touched only with mu held.
struct Door::State {
  std::string host, port;
  bool test = false;
  std::mutex mu;
  std::map<uint64_t, Break> headers;        // height -> how its header lies
  struct Override {
    json set;
    std::optional<uint64_t> times;  // none: until cleared
  };
  std::map<std::string, Override> proofs;   // bare lower-case txid -> fields put over the proof
  std::set<std::string> dropped;            // bare lower-case txids left out of event lists
  // Added to the heights in tip and health answers; 0 leaves them true.
  uint64_t tip_ahead = 0;

  // Opens a new connection per call and blocks until the whole answer is read. Connect, write and
  // read errors throw.
  std::pair<int, std::string> upstream(std::string_view target) {
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    tcp::socket sock(ioc);
    net::connect(sock, resolver.resolve(host, port));
    http::request<http::empty_body> req{http::verb::get, std::string(target), 11};
    req.set(http::field::host, host + ":" + port);
    http::write(sock, req);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // 256 MiB. Beast's default limit for a response is far smaller and would make a long list fail
    // to read.
    parser.body_limit(256u << 20);
    http::read(sock, buffer, parser);
    boost::beast::error_code ec;
    // The answer is already complete, so an error here, such as a peer that closed first, goes
    // into ec instead of throwing.
    sock.shutdown(tcp::socket::shutdown_both, ec);
    auto& res = parser.get();
    return {int(res.result_int()), std::move(res.body())};
  }

  // A header as the door tells it.
  std::string told_header(uint64_t height, const std::string& text) {
    // The caller must hold mu. Text that isn't an 84-byte header in hex goes back unchanged.
    auto it = headers.find(height);
    if (it == headers.end()) return text;
    auto raw = unhex(text, 84);
    if (!raw) return text;
    Bytes& b = *raw;
    if (it->second == Break::link) b[4] ^= 0xff;
    // The bits are stored little-endian from byte 76, so this flips their lowest bit: a first byte
    // of 0xff becomes 0xfe and the target shifts by the smallest step.
    if (it->second == Break::bits) b[76] ^= 0x01;
    if (it->second == Break::pow) {
      // another nonce whose hash misses the target
      for (uint32_t n = 0;; ++n) {
        // The nonce is little-endian in bytes 80 to 83. It is raised before the first test, so the
        // header always differs from the true one.
        uint32_t nonce = uint32_t(b[80]) | uint32_t(b[81]) << 8 | uint32_t(b[82]) << 16 | uint32_t(b[83]) << 24;
        ++nonce;
        for (int k = 0; k < 4; ++k) b[80 + k] = uint8_t(nonce >> (8 * k));
        uint32_t bits = uint32_t(b[76]) | uint32_t(b[77]) << 8 | uint32_t(b[78]) << 16 | uint32_t(b[79]) << 24;
        // Stops at the first hash that misses the target. The cap on n ends the search when the
        // target is so easy that nearly all hashes meet it.
        if (!meets_target(dsha256(b), bits) || n > 1000000) break;
      }
    }
    return hex(b);
  }

  // Reached only in test mode. An empty body counts as an empty object, so "clear" can be posted
  // without one.
  std::optional<RestAnswer> control(const std::vector<std::string>& p, std::string_view body) {
    json j = body.empty() ? json::object() : json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return answer(400, json{{"ok", false}, {"err", "the body must be a JSON object"}});
    const std::string what = p.size() == 3 ? p[2] : "";
    std::lock_guard lock(mu);
    if (what == "header") {
      static const std::map<std::string, Break> ways{{"link", Break::link}, {"bits", Break::bits}, {"pow", Break::pow}};
      auto way = ways.find(j.value("break", std::string()));
      if (!j.contains("height") || !j["height"].is_number_unsigned() || way == ways.end())
        return answer(400, json{{"ok", false}, {"err", "header needs a height and a break: link, bits or pow"}});
      // A height holds one break; a later one replaces it.
      headers[j["height"].get<uint64_t>()] = way->second;
    } else if (what == "proof") {
      if (!j.contains("txid") || !j["txid"].is_string() || !j.contains("set") || !j["set"].is_object())
        return answer(400, json{{"ok", false}, {"err", "proof needs a txid and the fields to set"}});
      Override o{j["set"], std::nullopt};
      if (j.contains("times") && j["times"].is_number_unsigned()) o.times = j["times"].get<uint64_t>();
      // Replaces an earlier override of the same transaction together with its remaining count.
      proofs[bare(j["txid"].get<std::string>())] = o;
    } else if (what == "drop") {
      if (!j.contains("txid") || !j["txid"].is_string()) return answer(400, json{{"ok", false}, {"err", "drop needs a txid"}});
      dropped.insert(bare(j["txid"].get<std::string>()));
    } else if (what == "tip") {
      tip_ahead = j.value("ahead", uint64_t(0));
    } else if (what == "clear") {
      headers.clear();
      proofs.clear();
      dropped.clear();
      tip_ahead = 0;
    } else {
      return answer(404, json{{"ok", false}, {"err", "no such test control"}});
    }
    return answer(200, json{{"ok", true}});
  }

  // Gives ids one spelling, so "0xAB12" and "ab12" meet in the same table entry. The cast is
  // needed because tolower is undefined for negative char values.
  static std::string bare(std::string id) {
    if (id.rfind("0x", 0) == 0 || id.rfind("0X", 0) == 0) id = id.substr(2);
    for (auto& c : id) c = char(std::tolower(static_cast<unsigned char>(c)));
    return id;
  }

  // The upstream's answer, changed the way the door is told to lie.
  RestAnswer told(const std::vector<std::string>& p, int status, const std::string& body) {
    // Errors and bodies that aren't JSON pass through untouched. Other answers are parsed and
    // written anew, so their key order and spacing may differ from the upstream's.
    if (status != 200) return RestAnswer{status, body};
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) return RestAnswer{status, body};
    std::lock_guard lock(mu);
    const std::string& head = p[0];
    if ((head == "tip" || head == "health") && j.contains("height") && j["height"].is_number_unsigned()) {
      // With a tip of 100 and tip_ahead 5 the answer says 105. The best peer's height moves by the
      // same amount, so the two stay consistent.
      j["height"] = j["height"].get<uint64_t>() + tip_ahead;
      if (j.contains("best_peer_height") && j["best_peer_height"].is_number_unsigned())
        j["best_peer_height"] = j["best_peer_height"].get<uint64_t>() + tip_ahead;
    } else if (head == "headers" && j.contains("headers") && j["headers"].is_array()) {
      // The list starts at the height in the path: for /headers/100/3, item 1 is height 101 and
      // gets that height's break.
      uint64_t from = std::stoull(p[1]);
      for (size_t i = 0; i < j["headers"].size(); ++i)
        if (j["headers"][i].is_string()) j["headers"][i] = told_header(from + i, j["headers"][i].get<std::string>());
    } else if (head == "block" && j.contains("header") && j["header"].is_string()) {
      // Only the header text is altered; the answer's other fields stay as the upstream gave them.
      j["header"] = told_header(std::stoull(p[2]), j["header"].get<std::string>());
    } else if (head == "proof") {
      std::string id = bare(p[2]);
      // Dropping wins over an override: the proof route then denies the transaction, in line with
      // the event lists.
      if (dropped.count(id)) return answer(200, json{{"ok", false}, {"error", "unknown transaction"}});
      if (auto it = proofs.find(id); it != proofs.end()) {
        // update replaces whole top-level fields and adds new ones; nested objects are not merged.
        j.update(it->second.set);
        // With times at 2, two proofs are altered and the third is true again. The entry is erased
        // only after its fields were used.
        if (it->second.times && --*it->second.times == 0) proofs.erase(it);
      }
    } else if (head == "events" && j.contains("events") && j["events"].is_array()) {
      json kept = json::array();
      for (auto& e : j["events"]) {
        std::string id = e.contains("txid") && e["txid"].is_string() ? bare(e["txid"].get<std::string>()) : "";
        if (dropped.count(id)) continue;
        // An overridden raw transaction shows up in event lists too, so both routes tell the same
        // story. This doesn't use up the override's count.
        if (auto it = proofs.find(id); it != proofs.end() && it->second.set.contains("tx_raw"))
          e["tx_raw"] = it->second.set["tx_raw"];
        kept.push_back(e);
      }
      j["events"] = kept;
    }
    return answer(200, j);
  }
};

Door::Door(const std::string& upstream, bool test_mode) : state_(std::make_unique<State>()) {
  std::string rest = upstream;
  if (rest.rfind("http://", 0) == 0) rest = rest.substr(7);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  auto colon = rest.rfind(':');
  if (colon == std::string::npos) throw std::invalid_argument("the upstream is http://HOST:PORT, not " + upstream);
  state_->host = rest.substr(0, colon);
  state_->port = rest.substr(colon + 1);
  state_->test = test_mode;
}

// Defined here because unique_ptr needs the complete State to delete it, and the header only
// declares it.
Door::~Door() = default;

std::optional<RestAnswer> Door::handle(std::string_view method, std::string_view target, std::string_view body) {
  auto& s = *state_;
  std::string_view path = target.substr(0, target.find('?'));
  auto p = split_path(path);
  if (p.empty()) return std::nullopt;
  if (s.test && p.size() >= 2 && p[0] == "test" && p[1] == "door") {
    if (method != "POST") return answer(405, json{{"ok", false}, {"err", "use POST"}});
    return s.control(p, body);
  }
  if (method != "GET" && method != "HEAD") return std::nullopt;
  const std::string& head = p[0];
  // This list also guards told, which reads p[1] and p[2] unchecked for the longer routes: the
  // part counts tested here make sure they exist.
  bool route = (p.size() == 1 && (head == "tip" || head == "health" || head == "rules")) || (p.size() == 3 && head == "headers") ||
               (p.size() == 3 && head == "proof" && p[1] == "tx") || (p.size() == 4 && head == "events") ||
               (p.size() == 3 && head == "block" && p[1] == "height") || (p.size() == 2 && head == "tx");
  if (!route) return std::nullopt;
  try {
    // The whole target goes upstream, query included; path served only to pick the route. A HEAD
    // request is fetched as a GET.
    auto [status, text] = s.upstream(target);
    return s.told(p, status, text);
  } catch (const std::exception& e) {
    return answer(502, json{{"ok", false}, {"err", std::string("the upstream node didn't answer: ") + e.what()}});
  }
}

}  // namespace zel

/*
 * Keeps a small ledger in memory and answers REST requests about it. handle splits the target,
 * takes the mutex and hands the request to control, submit or get, so the State methods run under
 * that lock. submit checks a transaction and puts it in the mempool; mine_one moves the mempool
 * into a new block and is the one place where coins are created and spent. Blocks and the mempool
 * hold only ids, so a transaction's record must be in txs before its id is listed anywhere.
 */
#include "ledger.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "headers.h"
#include "ledger_tx.h"
#include "main/base/text.h"

// The network's values come from the settings file through the build.
#ifndef ZEL_NETWORK_ID_TEST
#error "ZEL_NETWORK_ID_TEST must be defined by the build"
#endif

namespace zel {
namespace {

using namespace ledger;
using json = nlohmann::json;
using Outpoint = std::pair<Hash, uint32_t>;

// Fixed, so the first block comes out the same on each start with the same settings.
constexpr uint64_t kGenesisTime = 1700000000;
constexpr uint64_t kBlockSeconds = 120;
// The two old fees apply while new_rules is off: this one to proposals, the next to attestations.
constexpr uint64_t kOldRecordFee = 25000000;
constexpr uint64_t kOldAttestFee = 5000000;
// The most headers one answer holds, whatever count is asked for.
constexpr size_t kMaxHeaders = 2000;
// A proposal with this domain and the uri below counts as its author's key record; its payload
// hash is the key commitment.
constexpr const char* kKeyTopic = "zel.key";
constexpr const char* kKeyText = "slh-dsa-sha2-128s";

struct Coin {
  uint64_t value = 0;
  Addr addr{};
  uint64_t height = 0;
};

// One transaction, waiting or mined. Block rewards and funded coins have no author and an empty
// spent list, since their inputs name no real coin.
struct Record {
  Tx tx;
  Bytes raw;
  Hash id{};
  std::optional<uint64_t> height;  // none while in the mempool
  // Position in the block's txids, and so in its Merkle tree. It means nothing while height is
  // none.
  size_t index = 0;
  std::optional<Addr> author;  // owner of the first input's coin
  std::vector<Coin> spent;     // the coins its inputs spent, in order
};

// The order of txids is the order the Merkle root is built from; the reward comes first.
struct Block {
  Header header;
  Hash hash{};
  std::vector<Hash> txids;
};

// submit enforces new_rules, the two fee rates and min_output. The other fields only shape what
// /rules answers.
struct Rules {
  bool absent = false;  // answer /rules with 404, as an older node does
  bool new_rules = false;
  std::optional<uint64_t> switch_on_height;
  std::optional<uint64_t> key_records_from;
  uint64_t per_tx = 0;
  uint64_t per_byte = 0;
  uint64_t min_output = 0;
};

// A canned answer that replaces the real one for a path.
struct Fault {
  int status = 500;
  std::string body;
  std::optional<uint64_t> times;  // none: until cleared
};

uint64_t wall_seconds() {
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

RestAnswer answer(int status, const json& body) { return RestAnswer{status, body.dump()}; }
RestAnswer refuse(int status, std::string_view code, std::string_view err) {
  return answer(status, json{{"ok", false}, {"code", code}, {"err", err}});
}
RestAnswer not_found(std::string_view what) { return answer(404, json{{"ok", false}, {"error", what}}); }

// The whole text must be a number that fits: "", "-1", "12x" and values above 64 bits give none,
// not a partial result.
std::optional<uint64_t> number(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Hex text of exactly N bytes, as a fixed-size value.
template <size_t N>
std::optional<std::array<uint8_t, N>> fixed_of(std::string_view text) {
  auto b = unhex(text, N);
  if (!b) return std::nullopt;
  std::array<uint8_t, N> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

std::optional<Hash> hash_of(std::string_view text) { return fixed_of<32>(text); }
std::optional<Addr> addr_of(std::string_view text) { return fixed_of<20>(text); }

// A JSON amount: a whole number, or its digits as text.
std::optional<uint64_t> amount(const json& v) {
  // Negative and fractional numbers give none.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_string()) return number(v.get<std::string>());
  return std::nullopt;
}

json opt(const std::optional<uint64_t>& v) { return v ? json(*v) : json(nullptr); }

// A signed difference written exactly, however large the amounts.
json delta(unsigned __int128 in, unsigned __int128 out) {
  // 3 in and 5 out gives -2. A loss too large for a signed 64-bit number is held at INT64_MIN.
  if (in >= out) return json(uint64_t(in - out));
  unsigned __int128 d = out - in;
  if (d > (unsigned __int128)INT64_MAX) return json(INT64_MIN);
  return json(-int64_t(d));
}

}  // namespace

struct Ledger::State {
  bool test = false;
  Hash network_id{};
  uint32_t bits = 0;
  std::mutex mu;
  std::vector<Block> blocks;
  // Waiting and mined transactions alike. Records are never erased, so an id stays known for good.
  std::map<Hash, Record> txs;
  // Outputs of mined transactions only. A coin claimed by a waiting transaction stays here until
  // that one is mined.
  std::map<Outpoint, Coin> utxos;
  std::vector<Hash> mempool;
  // The coins that waiting transactions claim, which keeps a second spend of the same coin out of
  // the mempool.
  std::set<Outpoint> mempool_spent;
  Rules rules;
  std::map<std::string, Fault> faults;
  // Counts funded coins, so two with the same address and value still get different txids.
  uint32_t funded = 0;
  uint64_t spacing = kBlockSeconds;  // seconds between the blocks mined next

  // Needs at least one block, or the subtraction wraps; the constructor mines the first.
  uint64_t tip() const { return blocks.size() - 1; }

  // Pays nothing to the zero address. The height in the input makes each reward's txid different;
  // equal ids would overwrite one another in txs.
  Tx reward(uint64_t height) const {
    Tx tx;
    tx.inputs.push_back(Input{Hash{}, uint32_t(height), {}});
    tx.outputs.push_back(Output{0, Addr{}});
    return tx;
  }

  // Puts the reward and the whole mempool into a block in arrival order, updates the coins, then
  // builds and hashes the header. The header steps need that order: the hash covers the Merkle
  // root, time and bits.
  void mine_one() {
    uint64_t height = blocks.size();
    std::vector<Hash> ids;
    Tx r = reward(height);
    Hash rid = txid_of(r);
    txs[rid] = Record{r, encode(r), rid, height, 0, std::nullopt, {}};
    ids.push_back(rid);
    for (const Hash& id : mempool) {
      Record& rec = txs[id];
      rec.height = height;
      // Taken before the push, so it is the id's own position: the first mempool transaction gets
      // 1, after the reward at 0.
      rec.index = ids.size();
      ids.push_back(id);
      for (const auto& in : rec.tx.inputs) {
        // For a funded coin's made-up input both erases find nothing and do no harm.
        utxos.erase({in.txid, in.vout});
        mempool_spent.erase({in.txid, in.vout});
      }
    }
    // Outputs become spendable only now. submit accepts only coins already in utxos, so no
    // transaction in this block spends another one's output from it.
    for (size_t i = 0; i < ids.size(); ++i) {
      const Record& rec = txs[ids[i]];
      for (uint32_t v = 0; v < rec.tx.outputs.size(); ++v)
        utxos[{rec.id, v}] = Coin{rec.tx.outputs[v].value, rec.tx.outputs[v].addr, height};
    }
    mempool.clear();
    Block b;
    b.header.prev = blocks.empty() ? Hash{} : blocks.back().hash;
    b.header.merkle = merkle_root(ids);
    std::vector<Header> window;
    // 45 headers cover both rules: the difficulty window is 45 long and the median uses the last
    // eleven.
    for (size_t i = blocks.size() > 45 ? blocks.size() - 45 : 0; i < blocks.size(); ++i) window.push_back(blocks[i].header);
    // Aims at the previous time plus spacing; stamp_time then holds it to the clock and above the
    // median.
    b.header.time = blocks.empty() ? kGenesisTime : stamp_time(window, blocks.back().header.time + spacing, wall_seconds());
    b.header.bits = expected_bits(height, window, bits);
    b.txids = std::move(ids);
    // Only the test network is mined; its target is easy. A release ledger never gets past its
    // first block, whose proof of work nobody checks (it is anchored).
    for (;;) {
      b.hash = dsha256(encode_header(b.header));
      if (!test || meets_target(b.hash, b.header.bits)) break;
      ++b.header.nonce;
    }
    blocks.push_back(std::move(b));
  }

  // Only for mined records, since the height is dereferenced unchecked. Both callers make sure of
  // that.
  json proposal_json(const Record& r) const {
    return json{{"proposal_id", hex0x(r.id)},
                {"domain", r.tx.app.domain},
                {"uri", r.tx.app.uri},
                {"payload_hash", hex0x(r.tx.app.payload_hash)},
                {"expires_epoch", r.tx.app.expires_epoch},
                {"height", *r.height},
                {"time", blocks[*r.height].header.time},
                {"proposer", r.author ? json(hex0x(*r.author)) : json(nullptr)}};
  }

  // A record of the domain, or an attestation of one.
  bool in_domain(const Record& r, const std::string& domain) const {
    // An attestation carries no domain of its own here: it takes that of the proposal it names,
    // and counts only once that proposal is mined.
    const Record* target = &r;
    if (r.tx.app.kind == AppKind::attest) {
      auto it = txs.find(r.tx.app.proposal_id);
      if (it == txs.end() || !it->second.height) return false;
      target = &it->second;
    }
    return target->tx.app.kind == AppKind::propose && target->tx.app.domain == domain;
  }

  // Confirmed records in chain order.
  std::vector<const Record*> confirmed() const {
    // Built anew on each call. The pointers stay good because map entries don't move and records
    // are never erased.
    std::vector<const Record*> out;
    for (const auto& b : blocks)
      for (const auto& id : b.txids) out.push_back(&txs.at(id));
    return out;
  }

  std::optional<RestAnswer> get(const std::vector<std::string>& p, const std::map<std::string, std::string>& q);
  RestAnswer submit(std::string_view body);
  std::optional<RestAnswer> control(const std::vector<std::string>& p, std::string_view body);
};

// release_pow gives a test ledger the release difficulty while it keeps the test network id.
Ledger::Ledger(bool test_mode, bool release_pow) : state_(std::make_unique<State>()) {
  auto& s = *state_;
  s.test = test_mode;
  // Dereferenced unchecked, so the build must supply exactly 32 bytes of hex.
  s.network_id = *hash_of(test_mode ? ZEL_NETWORK_ID_TEST : ZEL_NETWORK_ID_RELEASE);
  s.bits = test_mode && !release_pow ? ZEL_POW_BITS_TEST : ZEL_POW_BITS_RELEASE;
  // The first block must exist before any request, since tip() and blocks.back() rely on it. No
  // lock is needed while the object is being built.
  s.mine_one();
}

Ledger::~Ledger() = default;

std::optional<RestAnswer> Ledger::handle(std::string_view method, std::string_view target, std::string_view body) {
  auto& s = *state_;
  std::string_view path = target.substr(0, target.find('?'));
  std::map<std::string, std::string> query;
  if (auto qm = target.find('?'); qm != std::string_view::npos) {
    std::string_view rest = target.substr(qm + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view part = rest.substr(0, amp);
      auto eq = part.find('=');
      // Decoding comes after splitting, so an encoded & or = stays part of its value. A name
      // without = gets an empty value, and the last of repeated names wins.
      query[quorvel::percent_decode(part.substr(0, eq))] = eq == std::string_view::npos ? "" : quorvel::percent_decode(part.substr(eq + 1));
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  std::vector<std::string> parts;
  {
    std::string_view rest = path;
    while (!rest.empty()) {
      if (rest[0] == '/') {
        rest.remove_prefix(1);
        continue;
      }
      auto sl = rest.find('/');
      // Decoded after the split too: "a%2Fb" is one part, "a/b", which lets a domain contain a
      // slash.
      parts.push_back(quorvel::percent_decode(rest.substr(0, sl)));
      if (sl == std::string_view::npos) break;
      rest.remove_prefix(sl);
    }
  }
  std::lock_guard lock(s.mu);
  // Controls come before faults, so a fault can't get in the way of clearing it.
  if (s.test && parts.size() >= 2 && parts[0] == "test" && parts[1] == "ledger") {
    if (method != "POST") return refuse(405, "METHOD", "use POST");
    return s.control(parts, body);
  }
  if (s.test) {
    // Matched against the path as sent, still encoded and without the query. The test stands ahead
    // of submit and get, so it can hit either.
    if (auto f = s.faults.find(std::string(path)); f != s.faults.end()) {
      // Copied first, because the next line may erase the fault. With times at 1 the second
      // request gets the real answer.
      RestAnswer a{f->second.status, f->second.body};
      if (f->second.times && --*f->second.times == 0) s.faults.erase(f);
      return a;
    }
  }
  // Handled before get, which would otherwise take "submit" for a transaction id.
  if (parts.size() == 2 && parts[0] == "tx" && parts[1] == "submit") {
    if (method != "POST") return refuse(405, "METHOD", "use POST");
    return s.submit(body);
  }
  if (method != "GET" && method != "HEAD") return std::nullopt;
  return s.get(parts, query);
}

// Picks the route by the number of parts and the first one, and returns none when nothing fits.
// Nothing here changes the ledger.
std::optional<RestAnswer> Ledger::State::get(const std::vector<std::string>& p,
                                              const std::map<std::string, std::string>& q) {
  const size_t n = p.size();
  if (n == 0) return std::nullopt;
  const std::string& head = p[0];
  if (n == 1 && head == "health")
    return answer(200, json{{"ok", true}, {"height", tip()}, {"peer_count", 0}, {"best_peer_height", tip()}});
  if (n == 1 && head == "tip") return answer(200, json{{"height", tip()}, {"hash", hex0x(blocks.back().hash)}});
  if (n == 1 && head == "rules") {
    if (rules.absent) return not_found("no rules on this node");
    json fee{{"per_tx", rules.per_tx}, {"per_byte", rules.per_byte}};
    return answer(200, json{{"next_height", tip() + 1},
                            {"new_rules", rules.new_rules},
                            {"switch_on_height", opt(rules.switch_on_height)},
                            {"key_records_from", opt(rules.key_records_from)},
                            {"min_fee", fee},
                            {"node_min_fee", fee},
                            {"min_output", rules.min_output}});
  }
  if (n == 2 && head == "utxos") {
    auto a = addr_of(p[1]);
    if (!a) return refuse(400, "BAD_ADDRESS", "not an address");
    bool available = q.count("available") && q.at("available") == "true";
    json list = json::array();
    for (const auto& [op, coin] : utxos) {
      // With available=true, coins that a waiting transaction already claims are left out, so a
      // caller won't pick one that submit would refuse.
      if (coin.addr != *a || (available && mempool_spent.count(op))) continue;
      list.push_back({{"txid", hex0x(op.first)}, {"vout", op.second}, {"value", coin.value}, {"height", coin.height}});
    }
    return answer(200, json{{"utxos", list}});
  }
  if (n == 2 && head == "tx") {
    auto id = hash_of(p[1]);
    // A malformed id is treated like an unknown one and gets the same 404.
    auto it = id ? txs.find(*id) : txs.end();
    if (it == txs.end()) return not_found("unknown transaction");
    const Record& r = it->second;
    return answer(200, json{{"ok", true},
                            {"txid", hex0x(r.id)},
                            {"height", opt(r.height)},
                            {"tx_raw", hex(r.raw)},
                            {"author", r.author ? json(hex0x(*r.author)) : json(nullptr)},
                            {"tx", to_json(r.tx)}});
  }
  if (n == 3 && head == "address" && p[2] == "activity") {
    auto a = addr_of(p[1]);
    if (!a) return refuse(400, "BAD_ADDRESS", "not an address");
    // A limit that isn't a number falls back to 200 instead of being refused.
    uint64_t limit = q.count("limit") ? number(q.at("limit")).value_or(200) : 200;
    json list = json::array();
    auto all = confirmed();
    // Walks from the newest transaction back, so the limit cuts off the oldest entries.
    for (auto it = all.rbegin(); it != all.rend() && list.size() < limit; ++it) {
      const Record& r = **it;
      // 128 bits wide, so adding up many 64-bit amounts can't overflow. Here in is what the
      // address spent and out is what it received.
      unsigned __int128 in = 0, out = 0;
      bool touches = false;
      for (const auto& c : r.spent)
        if (c.addr == *a) in += c.value, touches = true;
      for (const auto& o : r.tx.outputs)
        if (o.addr == *a) out += o.value, touches = true;
      if (!touches) continue;
      // Only the author sees the entry as a proposal or attestation; to others whose coins it
      // touches it is a transfer.
      bool own = r.author && *r.author == *a;
      // delta takes the gain first, hence the swapped order: spending 100 and getting 30 back
      // gives -70.
      json e{{"txid", hex0x(r.id)}, {"height", *r.height}, {"value_delta", delta(out, in)}};
      if (own && r.tx.app.kind == AppKind::propose) {
        e["kind"] = "proposal";
        e["domain"] = r.tx.app.domain;
        e["uri"] = r.tx.app.uri;
        e["payload_hash"] = hex0x(r.tx.app.payload_hash);
      } else if (own && r.tx.app.kind == AppKind::attest) {
        e["kind"] = "attestation";
        e["proposal_id"] = hex0x(r.tx.app.proposal_id);
      } else {
        e["kind"] = "transfer";
      }
      list.push_back(e);
    }
    return answer(200, json{{"activity", list}});
  }
  if (n == 4 && head == "events") {
    auto from = number(p[2]);
    auto limit = number(p[3]);
    if (!from || !limit) return refuse(400, "BAD_REQUEST", "from and limit are numbers");
    json list = json::array();
    // Stands when the loop runs to the end, telling the reader that everything up to the tip was
    // covered.
    uint64_t to = tip();
    uint64_t height = *from;
    for (; height <= tip(); ++height) {
      json at = json::array();
      for (const auto& id : blocks[height].txids) {
        const Record& r = txs.at(id);
        if (!in_domain(r, p[1])) continue;
        at.push_back({{"txid", hex0x(r.id)},
                      {"tx_raw", hex(r.raw)},
                      {"height", height},
                      {"pos", r.index},
                      {"author", r.author ? json(hex0x(*r.author)) : json(nullptr)}});
      }
      // Whole heights only, so a reader can go on from `to` + 1 without missing any.
      if (!list.empty() && list.size() + at.size() > *limit) {
        // Reached only when earlier heights gave events, so height is at least 1 and a first full
        // height goes in even if it exceeds the limit; otherwise the reader would never get past
        // it. With a limit of 10, 8 events held and 5 more at height 70, the answer ends at 69.
        to = height - 1;
        break;
      }
      for (auto& e : at) list.push_back(std::move(e));
    }
    return answer(200, json{{"ok", true}, {"to", to}, {"tip_height", tip()}, {"events", list}});
  }
  if ((n == 2 || n == 3) && head == "proposals") {
    // The count is the last part in both forms, /proposals/COUNT and /proposals/DOMAIN/COUNT.
    auto count = number(p[n - 1]);
    if (!count) return refuse(400, "BAD_REQUEST", "the count is a number");
    json list = json::array();
    auto all = confirmed();
    for (auto it = all.rbegin(); it != all.rend() && list.size() < *count; ++it) {
      const Record& r = **it;
      if (r.tx.app.kind != AppKind::propose || (n == 3 && r.tx.app.domain != p[1])) continue;
      list.push_back(proposal_json(r));
    }
    return answer(200, json{{"proposals", list}});
  }
  if (n == 2 && head == "proposal") {
    auto id = hash_of(p[1]);
    auto it = id ? txs.find(*id) : txs.end();
    // A malformed id, a waiting proposal and another kind of transaction all get this answer, with
    // status 200 and ok false.
    if (it == txs.end() || !it->second.height || it->second.tx.app.kind != AppKind::propose)
      return answer(200, json{{"ok", false}, {"error", "no such proposal"}});
    return answer(200, json{{"ok", true}, {"proposal", proposal_json(it->second)}});
  }
  if (n == 2 && head == "key") {
    auto a = addr_of(p[1]);
    if (!a) return refuse(400, "BAD_ADDRESS", "not an address");
    auto is_key_record = [&](const Record& r) {
      return r.tx.app.kind == AppKind::propose && r.tx.app.domain == kKeyTopic && r.tx.app.uri == kKeyText &&
             r.author && *r.author == *a;
    };
    json key = nullptr, pending = nullptr;
    // The first record in chain order wins; later ones by the same address don't replace the key.
    for (const Record* r : confirmed())
      if (is_key_record(*r)) {
        key = {{"commitment", hex0x(r->tx.app.payload_hash)}, {"txid", hex0x(r->id)}, {"height", *r->height}};
        break;
      }
    // Reported apart from the key, even when a key is already confirmed.
    for (const auto& id : mempool)
      if (is_key_record(txs.at(id))) {
        const Record& r = txs.at(id);
        pending = {{"commitment", hex0x(r.tx.app.payload_hash)}, {"txid", hex0x(r.id)}};
        break;
      }
    return answer(200, json{{"ok", true}, {"address", hex0x(*a)}, {"key", key}, {"pending", pending}});
  }
  if (n == 2 && head == "mempool" && p[1] == "txids") {
    json list = json::array();
    for (const auto& id : mempool) list.push_back({{"txid", hex0x(id)}});
    return answer(200, json{{"txids", list}});
  }
  if (n == 3 && head == "headers") {
    auto from = number(p[1]);
    auto count = number(p[2]);
    if (!from || !count) return refuse(400, "BAD_REQUEST", "from and count are numbers");
    json list = json::array();
    // Comparing h - from with the count avoids from + count, which could overflow. A start above
    // the tip gives an empty list.
    for (uint64_t h = *from; h <= tip() && h - *from < std::min<uint64_t>(*count, kMaxHeaders); ++h)
      list.push_back(hex(encode_header(blocks[h].header)));
    return answer(200, json{{"headers", list}});
  }
  if (n == 3 && head == "block" && p[1] == "height") {
    auto h = number(p[2]);
    if (!h || *h > tip()) return not_found("no block at that height");
    const Block& b = blocks[*h];
    json ids = json::array();
    for (const auto& id : b.txids) ids.push_back(hex0x(id));
    return answer(200, json{{"height", *h},
                            {"hash", hex0x(b.hash)},
                            {"header", hex(encode_header(b.header))},
                            {"time", b.header.time},
                            {"txids", ids}});
  }
  if (n == 3 && head == "proof" && p[1] == "tx") {
    auto id = hash_of(p[2]);
    auto it = id ? txs.find(*id) : txs.end();
    if (it == txs.end()) return answer(200, json{{"ok", false}, {"error", "unknown transaction"}});
    const Record& r = it->second;
    // A waiting transaction has no block, so there is no height to look up and no branch to build.
    if (!r.height) return answer(200, json{{"ok", false}, {"error", "not in a block yet"}});
    const Block& b = blocks[*r.height];
    json branch = json::array();
    // r.index must be the id's place in b.txids, as mine_one set it, or the branch would prove
    // another transaction.
    for (const auto& h : merkle_branch(b.txids, r.index)) branch.push_back({{"hash", hex0x(h)}});
    return answer(200, json{{"ok", true},
                            {"txid", hex0x(r.id)},
                            {"tx_raw", hex(r.raw)},
                            {"height", *r.height},
                            {"tx_index", r.index},
                            {"block_hash", hex0x(b.hash)},
                            {"merkle_branch", branch}});
  }
  return std::nullopt;
}

// Checks run from form to coins, signatures, amounts and fees. Nothing is stored until all have
// passed, so a refusal leaves the ledger as it was.
RestAnswer Ledger::State::submit(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("tx"))
    return refuse(400, "BAD_REQUEST", "the body must be JSON with a transaction under \"tx\"");
  std::string why;
  auto parsed = from_json(j["tx"], &why);
  if (!parsed) return refuse(400, "BAD_TX", "bad transaction: " + why);
  Tx& tx = *parsed;
  if (tx.inputs.empty()) return refuse(400, "NO_INPUTS", "a transaction needs at least one input");
  Hash id = txid_of(tx);
  // Covers waiting and mined transactions, since txs holds both.
  if (txs.count(id)) return refuse(409, "DUPLICATE", "this transaction is already known");

  std::set<Outpoint> seen;
  std::vector<Coin> spent;
  for (size_t i = 0; i < tx.inputs.size(); ++i) {
    Outpoint op{tx.inputs[i].txid, tx.inputs[i].vout};
    auto coin = utxos.find(op);
    // Outputs of waiting transactions aren't in utxos yet, so spending one is refused here until
    // it is mined.
    if (coin == utxos.end()) return refuse(400, "MISSING_INPUT", "input " + std::to_string(i) + " spends a coin that doesn't exist or is spent");
    // seen catches a coin named twice within this transaction, mempool_spent one claimed by
    // another that is waiting.
    if (!seen.insert(op).second || mempool_spent.count(op))
      return refuse(400, "DOUBLE_SPEND", "input " + std::to_string(i) + " spends a coin that is already being spent");
    // A copy, in input order: the signature check below matches by index, and the utxos entry goes
    // away once the transaction is mined.
    spent.push_back(coin->second);
  }
  // One digest, made with the network id, serves all the inputs.
  Hash digest = sig_hash(tx, network_id);
  for (size_t i = 0; i < tx.inputs.size(); ++i) {
    auto who = classic_signer(tx.inputs[i].script_sig, digest);
    if (!who) return refuse(400, "BAD_SIGNATURE", "input " + std::to_string(i) + " has no valid signature");
    if (*who != spent[i].addr) return refuse(400, "WRONG_KEY", "input " + std::to_string(i) + " is signed by a key that doesn't own the coin");
  }
  unsigned __int128 in = 0, out = 0;
  for (const auto& c : spent) in += c.value;
  for (const auto& o : tx.outputs) out += o.value;
  // Must come before the subtraction, which would wrap around on unsigned values.
  if (out > in) return refuse(400, "OVERSPEND", "the outputs exceed the inputs");
  unsigned __int128 fee = in - out;
  Bytes raw = encode(tx);
  if (rules.new_rules) {
    // The larger of the two: with per_tx 1000, per_byte 10 and 250 bytes the need is 2500. The
    // product is taken in 128 bits so a huge rate can't overflow.
    unsigned __int128 need = std::max<unsigned __int128>(rules.per_tx, (unsigned __int128)rules.per_byte * raw.size());
    if (fee < need) return refuse(400, "FEE_TOO_LOW", "the fee is below this node's minimum");
    for (const auto& o : tx.outputs)
      if (o.value < rules.min_output) return refuse(400, "OUTPUT_TOO_SMALL", "an output is below this node's minimum");
  } else {
    // A plain transfer may pay no fee at all under the old rules.
    uint64_t need = tx.app.kind == AppKind::propose ? kOldRecordFee : tx.app.kind == AppKind::attest ? kOldAttestFee : 0;
    if (fee < need) return refuse(400, "FEE_TOO_LOW", "the fee is below this node's minimum");
  }
  for (const auto& in_ : tx.inputs) mempool_spent.insert({in_.txid, in_.vout});
  // Braced values are evaluated left to right, so spent[0].addr is read before spent is moved
  // away. The first input's owner becomes the author.
  txs[id] = Record{tx, std::move(raw), id, std::nullopt, 0, spent[0].addr, std::move(spent)};
  mempool.push_back(id);
  return answer(200, json{{"ok", true}, {"txid", hex0x(id)}});
}

// Changes the ledger or its behaviour for tests; handle calls it only in test mode.
std::optional<RestAnswer> Ledger::State::control(const std::vector<std::string>& p, std::string_view body) {
  json j = body.empty() ? json::object() : json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return refuse(400, "BAD_REQUEST", "the body must be a JSON object");
  const std::string what = p.size() == 3 ? p[2] : "";
  if (what == "fund") {
    auto a = j.contains("address") && j["address"].is_string() ? addr_of(j["address"].get<std::string>()) : std::nullopt;
    auto value = j.contains("value") ? amount(j["value"]) : std::nullopt;
    if (!a || !value) return refuse(400, "BAD_REQUEST", "fund needs an address and a value");
    // A coin from nowhere: an input naming no transaction, like a block reward's.
    Tx tx;
    // Rewards use their height as the input number, so counting from 0x80000000 keeps funded txids
    // apart from theirs.
    tx.inputs.push_back(Input{Hash{}, 0x80000000u + funded++, {}});
    tx.outputs.push_back(Output{*value, *a});
    Hash id = txid_of(tx);
    txs[id] = Record{tx, encode(tx), id, std::nullopt, 0, std::nullopt, {}};
    // Like any transaction it waits in the mempool: the coin can be spent only after a block is
    // mined.
    mempool.push_back(id);
    return answer(200, json{{"ok", true}, {"txid", hex0x(id)}, {"vout", 0}});
  }
  if (what == "mine") {
    // A missing count means 1; one that can't be read becomes 0 and is refused by the next check.
    uint64_t count = j.contains("count") ? amount(j["count"]).value_or(0) : 1;
    if (count < 1 || count > 100000) return refuse(400, "BAD_REQUEST", "count is 1 to 100000");
    // Kept for later mine calls as well. An unreadable value sets it back to 120 seconds.
    if (j.contains("spacing")) spacing = amount(j["spacing"]).value_or(kBlockSeconds);
    json hashes = json::array();
    // The first block takes the whole mempool; the others hold only their reward.
    for (uint64_t i = 0; i < count; ++i) {
      mine_one();
      hashes.push_back(hex0x(blocks.back().hash));
    }
    return answer(200, json{{"ok", true}, {"height", tip()}, {"hashes", hashes}});
  }
  if (what == "rules") {
    // Starts from defaults, not from the current rules, so a field left out is reset.
    Rules r;
    r.absent = j.value("absent", false);
    r.new_rules = j.value("new_rules", false);
    if (j.contains("switch_on_height") && !j["switch_on_height"].is_null()) r.switch_on_height = amount(j["switch_on_height"]);
    if (j.contains("key_records_from") && !j["key_records_from"].is_null()) r.key_records_from = amount(j["key_records_from"]);
    if (j.contains("min_fee") && j["min_fee"].is_object()) {
      r.per_tx = amount(j["min_fee"].value("per_tx", json(0))).value_or(0);
      r.per_byte = amount(j["min_fee"].value("per_byte", json(0))).value_or(0);
    }
    if (j.contains("min_output")) r.min_output = amount(j["min_output"]).value_or(0);
    rules = r;
    return answer(200, json{{"ok", true}});
  }
  if (what == "fault") {
    if (j.value("clear_all", false)) {
      faults.clear();
      return answer(200, json{{"ok", true}});
    }
    if (!j.contains("path") || !j["path"].is_string()) return refuse(400, "BAD_REQUEST", "fault needs a path");
    // Must be spelled as requests send it, without a query, because handle compares the raw path.
    std::string path = j["path"];
    if (j.value("clear", false)) {
      faults.erase(path);
      return answer(200, json{{"ok", true}});
    }
    Fault f;
    f.status = j.value("status", 500);
    f.body = j.value("body", std::string());
    if (j.contains("times")) f.times = amount(j["times"]);
    // Replaces an earlier fault on the same path, count included.
    faults[path] = f;
    return answer(200, json{{"ok", true}});
  }
  return refuse(404, "NO_CONTROL", "no such test control");
}

}  // namespace zel

// The stand-in node's ledger, called directly: funding, mining, submitting and reading back,
// the refusals of tx/submit, the block headers and proofs, and the test-only controls.
#include "ledger.h"

#include <secp256k1.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ledger_tx.h"

namespace zel {
namespace {

using namespace ledger;
using json = nlohmann::json;

// Goes into every digest signed in these tests, so it has to be the id the ledger itself checks
// signatures against.
const Hash kTestNetwork = [] {
  Hash h{};
  auto b = unhex(ZEL_NETWORK_ID_TEST_FOR_TESTS, 32);
  std::copy(b->begin(), b->end(), h.begin());
  return h;
}();

// The secret is one byte repeated 32 times, which gives the same key and address on every run. The
// address is the hash160 of the compressed public key.
struct Key {
  Bytes secret;
  Bytes pub33;
  Addr addr{};
  explicit Key(uint8_t fill) : secret(32, fill) {
    auto* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    secp256k1_pubkey pub;
    EXPECT_TRUE(secp256k1_ec_pubkey_create(ctx, &pub, secret.data()));
    pub33.resize(33);
    // Goes in as the room in the buffer and comes back as the length written.
    size_t n = 33;
    secp256k1_ec_pubkey_serialize(ctx, pub33.data(), &n, &pub, SECP256K1_EC_COMPRESSED);
    secp256k1_context_destroy(ctx);
    addr = hash160(pub33.data(), pub33.size());
  }
  // The 99-byte scriptSig: 64, r and s (low S, RFC 6979), 33, the compressed key.
  Bytes script(const Hash& digest) const {
    auto* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    secp256k1_ecdsa_signature sig;
    // With no nonce function given, the library uses its deterministic default, so the same digest
    // gives the same signature each time.
    EXPECT_TRUE(secp256k1_ecdsa_sign(ctx, &sig, digest.data(), secret.data(), nullptr, nullptr));
    // One byte of value 64, not 64 bytes. The total is 1 + 64 + 1 + 33 = 99.
    Bytes s(1, 64);
    uint8_t compact[64];
    secp256k1_ecdsa_signature_serialize_compact(ctx, compact, &sig);
    secp256k1_context_destroy(ctx);
    s.insert(s.end(), compact, compact + 64);
    s.push_back(33);
    s.insert(s.end(), pub33.begin(), pub33.end());
    return s;
  }
};

// A missing answer fails the test but yields a null json, so the empty optional is never
// dereferenced.
json body_of(const std::optional<RestAnswer>& a) {
  EXPECT_TRUE(a.has_value());
  return a ? json::parse(a->body) : json();
}

// Submitted byte fields travel as arrays of numbers, not as the hex text used in the answers.
json bytes_json(const uint8_t* p, size_t n) { return json(std::vector<int>(p, p + n)); }

json tx_json(const Tx& tx) {
  json ins = json::array(), outs = json::array();
  for (const auto& i : tx.inputs)
    ins.push_back({{"prevout", {{"txid", bytes_json(i.txid.data(), 32)}, {"vout", i.vout}}},
                   {"script_sig", bytes_json(i.script_sig.data(), i.script_sig.size())}});
  for (const auto& o : tx.outputs) outs.push_back({{"value", o.value}, {"script_pubkey", bytes_json(o.addr.data(), 20)}});
  // The app part is the plain string "None" unless the transaction is a proposal, when it becomes
  // an object with the single member "Propose".
  json app = "None";
  if (tx.app.kind == AppKind::propose)
    app = {{"Propose",
            {{"domain", tx.app.domain},
             {"payload_hash", bytes_json(tx.app.payload_hash.data(), 32)},
             {"uri", tx.app.uri},
             {"expires_epoch", tx.app.expires_epoch}}}};
  return {{"version", tx.version}, {"inputs", ins}, {"outputs", outs}, {"locktime", tx.locktime}, {"app", app}};
}

// Each test gets a new ledger holding only the genesis block, with the /test/ledger controls
// switched on. Requests go straight to handle, without a socket.
struct LedgerTest : ::testing::Test {
  Ledger ledger{true};
  Key alice{0x11}, bob{0x22};

  json get(const std::string& target) { return body_of(ledger.handle("GET", target, "")); }
  RestAnswer post(const std::string& target, const json& body) {
    auto a = ledger.handle("POST", target, body.dump());
    EXPECT_TRUE(a.has_value()) << target;
    // Status 0 matches no expected status, and "{}" still parses, so the caller's own checks can
    // go on.
    return a.value_or(RestAnswer{0, "{}"});
  }
  // Funds `who` with one coin and mines it; returns the coin's txid.
  Hash fund(const Key& who, uint64_t value) {
    auto r = json::parse(post("/test/ledger/fund", {{"address", hex0x(who.addr)}, {"value", value}}).body);
    // Confirms the coin. In a new ledger the first call ends at height 1, which is why the
    // transactions mined next are expected at height 2.
    post("/test/ledger/mine", {{"count", 1}});
    Hash h{};
    auto b = unhex(r["txid"].get<std::string>(), 32);
    std::copy(b->begin(), b->end(), h.begin());
    return h;
  }
  Tx spend(const Hash& coin, uint32_t vout, std::vector<Output> outs, const Key& signer) {
    Tx tx;
    tx.inputs.push_back(Input{coin, vout, {}});
    tx.outputs = std::move(outs);
    // The digest doesn't depend on the scripts, so it can be taken while they are empty, and one
    // signature serves all inputs.
    Bytes s = signer.script(sig_hash(tx, kTestNetwork));
    for (auto& i : tx.inputs) i.script_sig = s;
    return tx;
  }
  RestAnswer submit(const Tx& tx) { return post("/tx/submit", {{"tx", tx_json(tx)}}); }
};

TEST_F(LedgerTest, AFundedAddressSpendsAndEverythingReadsBack) {
  Hash coin = fund(alice, 5'000'000'000);
  auto utxos = get("/utxos/" + hex(alice.addr) + "?available=true");
  ASSERT_EQ(utxos["utxos"].size(), 1u);
  EXPECT_EQ(utxos["utxos"][0]["value"], 5'000'000'000u);

  // The outputs add up to 4,999,900,000, which leaves a fee of 100,000. Alice's balance therefore
  // changes by 3,999,900,000 - 5,000,000,000 = -1,000,100,000, the delta checked at the end.
  Tx tx = spend(coin, 0, {{1'000'000'000, bob.addr}, {3'999'900'000, alice.addr}}, alice);
  auto r = submit(tx);
  ASSERT_EQ(r.status, 200) << r.body;
  std::string id = json::parse(r.body)["txid"];
  EXPECT_EQ(id, hex0x(txid_of(tx)));

  // In the mempool: listed, the coin no longer available but still among all coins.
  EXPECT_EQ(get("/mempool/txids")["txids"][0]["txid"], id);
  EXPECT_TRUE(get("/utxos/" + hex(alice.addr) + "?available=true")["utxos"].empty());
  EXPECT_EQ(get("/utxos/" + hex(alice.addr))["utxos"].size(), 1u);
  // No block holds the transaction yet, so there is nothing to prove. The id goes in without its
  // 0x here and with it after mining; both forms are taken.
  EXPECT_EQ(get("/proof/tx/" + id.substr(2))["ok"], false);

  post("/test/ledger/mine", {{"count", 1}});
  EXPECT_TRUE(get("/mempool/txids")["txids"].empty());
  EXPECT_EQ(get("/utxos/" + hex(bob.addr))["utxos"][0]["value"], 1'000'000'000u);
  auto got = get("/tx/" + id.substr(2));
  EXPECT_EQ(got["height"], 2);
  EXPECT_EQ(got["tx"]["outputs"][0]["script_pubkey"], hex0x(bob.addr));
  EXPECT_EQ(got["author"], hex0x(alice.addr));

  // The proof leads from the txid to the merkle root of the header at that height.
  auto proof = get("/proof/tx/" + id);
  ASSERT_EQ(proof["ok"], true);
  Hash cur = txid_of(tx);
  // At each level an even index means the running hash is the left half of the pair, an odd one
  // the right half; halving gives the index one level up. From 5 the path is right, then left at
  // 2, then right at 1.
  size_t index = proof["tx_index"];
  for (const auto& b : proof["merkle_branch"]) {
    auto h = unhex(b["hash"].get<std::string>(), 32);
    Bytes pair;
    if (index % 2 == 0) pair.insert(pair.end(), cur.begin(), cur.end()), pair.insert(pair.end(), h->begin(), h->end());
    else pair.insert(pair.end(), h->begin(), h->end()), pair.insert(pair.end(), cur.begin(), cur.end());
    cur = dsha256(pair);
    index /= 2;
  }
  auto header = unhex(get("/block/height/2")["header"].get<std::string>());
  ASSERT_EQ(header->size(), 84u);
  // The merkle root takes bytes 36 to 67 of the header, right after the previous block's hash at 4
  // to 35.
  EXPECT_TRUE(std::equal(cur.begin(), cur.end(), header->begin() + 36));

  auto activity = get("/address/" + hex(alice.addr) + "/activity?limit=10")["activity"];
  // The funding and the spend, newest first.
  ASSERT_EQ(activity.size(), 2u);
  EXPECT_EQ(activity[0]["value_delta"], -1'000'100'000);  // paid bob and the fee
  EXPECT_EQ(activity[0]["kind"], "transfer");
}

TEST_F(LedgerTest, SubmitRefusesWithErrAndCode) {
  Hash coin = fund(alice, 1'000'000);
  Tx good = spend(coin, 0, {{900'000, bob.addr}}, alice);
  Tx badsig = good;
  // Byte 10 lies within the 64 signature bytes, so the lengths still fit and only the signature is
  // wrong.
  badsig.inputs[0].script_sig[10] ^= 1;
  // Bob's signature is valid for his own key, but the coin is locked to Alice's address, hence a
  // code of its own.
  Tx wrongkey = spend(coin, 0, {{900'000, bob.addr}}, bob);
  Tx overspend = spend(coin, 0, {{1'000'001, bob.addr}}, alice);
  Tx missing = spend(Hash{1}, 0, {{1, bob.addr}}, alice);
  Tx short_script = good;
  short_script.inputs[0].script_sig.pop_back();
  // Leaves the same fee of 100,000 as the good transaction, which is accepted below; a record has
  // to pay more.
  Tx record = spend(coin, 0, {{900'000, alice.addr}}, alice);
  record.app.kind = AppKind::propose;
  record.app.domain = "zel.keep";
  record.app.uri = "x";
  // The app fields were set after spend had signed, and they are part of the digest, so the record
  // must be signed again. Otherwise it would be refused for its signature and not for its fee.
  record.inputs[0].script_sig = alice.script(sig_hash(record, kTestNetwork));

  // Refusals share status 400 and ok false, so clients tell them apart by code. The err text only
  // has to be there.
  struct Case {
    const char* name;
    json body;
    const char* code;
  } cases[] = {
      {"bad signature", {{"tx", tx_json(badsig)}}, "BAD_SIGNATURE"},
      {"short scriptSig", {{"tx", tx_json(short_script)}}, "BAD_SIGNATURE"},
      {"someone else's key", {{"tx", tx_json(wrongkey)}}, "WRONG_KEY"},
      {"overspend", {{"tx", tx_json(overspend)}}, "OVERSPEND"},
      {"missing coin", {{"tx", tx_json(missing)}}, "MISSING_INPUT"},
      {"record below the old fee", {{"tx", tx_json(record)}}, "FEE_TOO_LOW"},
      {"not a transaction", {{"tx", {{"version", -1}}}}, "BAD_TX"},
      {"byte out of range", {{"tx", [&] { json j = tx_json(good); j["outputs"][0]["script_pubkey"][0] = 256; return j; }()}}, "BAD_TX"},
      {"no tx", json::object(), "BAD_REQUEST"},
  };
  for (const auto& c : cases) {
    auto r = post("/tx/submit", c.body);
    auto j = json::parse(r.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(j["ok"], false) << c.name;
    EXPECT_EQ(j["code"], c.code) << c.name;
    EXPECT_TRUE(j["err"].is_string() && !j["err"].get<std::string>().empty()) << c.name;
  }
  // Goes last because it uses up the coin. That it passes also shows that none of the refusals
  // above marked the coin as spent.
  ASSERT_EQ(submit(good).status, 200);
  // The other amount makes this a different transaction, which clashes with the one waiting in the
  // mempool.
  auto again = json::parse(submit(spend(coin, 0, {{800'000, bob.addr}}, alice)).body);
  EXPECT_EQ(again["code"], "DOUBLE_SPEND");
}

TEST_F(LedgerTest, NewRulesAskForTheMinimumFeeAndOutput) {
  post("/test/ledger/rules", {{"new_rules", true}, {"min_fee", {{"per_tx", 1000}, {"per_byte", 10}}}, {"min_output", 500},
                              {"switch_on_height", 50}, {"key_records_from", 5}});
  auto rules = get("/rules");
  EXPECT_EQ(rules["new_rules"], true);
  EXPECT_EQ(rules["switch_on_height"], 50);
  EXPECT_EQ(rules["node_min_fee"]["per_byte"], 10);
  Hash coin = fund(alice, 100'000);
  // One input, one output: 4+8+(36+8+99)+8+28+4+4 = 199 bytes, so 1,990 base units.
  EXPECT_EQ(json::parse(submit(spend(coin, 0, {{100'000 - 1'989, bob.addr}}, alice)).body)["code"], "FEE_TOO_LOW");
  // A second output adds 28 bytes, so 227 bytes ask for 2,270. The fee paid is 100,000 - 90,499 =
  // 9,501, which is plenty, so only the output of 499, one under the minimum, can be the reason.
  EXPECT_EQ(json::parse(submit(spend(coin, 0, {{90'000, bob.addr}, {499, alice.addr}}, alice)).body)["code"], "OUTPUT_TOO_SMALL");
  // Exactly the 1,990 asked per byte is enough, so per_tx isn't added on top; the sum would be
  // 2,990.
  EXPECT_EQ(submit(spend(coin, 0, {{100'000 - 1'990, bob.addr}}, alice)).status, 200);

  post("/test/ledger/rules", {{"absent", true}});
  // With the rules marked absent the route still answers, but with 404, as a node without it
  // would.
  EXPECT_EQ(ledger.handle("GET", "/rules", "")->status, 404);
}

TEST_F(LedgerTest, RecordsListAsProposalsEventsAndKeys) {
  Hash coin = fund(alice, 100'000'000);
  Tx tx;
  tx.inputs.push_back(Input{coin, 0, {}});
  // Leaves 30,000,000 as the fee, since a record costs more than a plain transfer.
  tx.outputs.push_back(Output{70'000'000, alice.addr});
  tx.app.kind = AppKind::propose;
  tx.app.domain = "zel.key";
  tx.app.uri = "slh-dsa-sha2-128s";
  tx.app.payload_hash.fill(0xab);
  tx.app.expires_epoch = 10'000'000;
  // Signed only after all the app fields are set, because the digest covers them.
  Bytes s = alice.script(sig_hash(tx, kTestNetwork));
  tx.inputs[0].script_sig = s;
  ASSERT_EQ(submit(tx).status, 200);
  // Until it is mined the record shows as pending only, and key stays null.
  auto pending = get("/key/" + hex(alice.addr));
  EXPECT_TRUE(pending["key"].is_null());
  EXPECT_EQ(pending["pending"]["txid"], hex0x(txid_of(tx)));
  post("/test/ledger/mine", {{"count", 1}});

  auto key = get("/key/" + hex0x(alice.addr));
  EXPECT_EQ(key["ok"], true);
  // For this domain the record's payload_hash reads back as the key's commitment.
  EXPECT_EQ(key["key"]["commitment"], hex0x(tx.app.payload_hash));
  EXPECT_EQ(key["key"]["height"], 2);
  EXPECT_TRUE(get("/key/" + hex(bob.addr))["key"].is_null());

  auto props = get("/proposals/zel.key/10")["proposals"];
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0]["proposer"], hex0x(alice.addr));
  EXPECT_TRUE(get("/proposals/zel.keep/10")["proposals"].empty());
  EXPECT_EQ(get("/proposal/" + hex(txid_of(tx)))["proposal"]["uri"], "slh-dsa-sha2-128s");

  auto events = get("/events/zel.key/0/2000");
  // The range asked for reaches 2000, but the answer ends at the tip.
  EXPECT_EQ(events["to"], 2);
  EXPECT_EQ(events["tip_height"], 2);
  ASSERT_EQ(events["events"].size(), 1u);
  EXPECT_EQ(events["events"][0]["pos"], 1);
  // The full encoding with its signature, as hex without 0x.
  EXPECT_EQ(events["events"][0]["tx_raw"], hex(encode(tx)));
  // A start above the tip gives an empty list, not an error.
  EXPECT_TRUE(get("/events/zel.key/3/2000")["events"].empty());
  EXPECT_EQ(get("/events/zel%2Ekey/0/10")["events"].size(), 1u);  // the domain is URL-decoded

  auto act = get("/address/" + hex(alice.addr) + "/activity")["activity"][0];
  EXPECT_EQ(act["kind"], "proposal");
  EXPECT_EQ(act["domain"], "zel.key");
}

TEST_F(LedgerTest, HeadersLinkMeetTheirTargetAndKeepTheirSpacing) {
  post("/test/ledger/mine", {{"count", 5}});
  EXPECT_EQ(get("/tip")["height"], 5);
  auto headers = get("/headers/0/2000")["headers"];
  ASSERT_EQ(headers.size(), 6u);
  // Holds the hash of the header before the current one; the genesis block links to all zeros.
  Hash prev{};
  for (size_t h = 0; h < headers.size(); ++h) {
    auto b = unhex(headers[h].get<std::string>());
    ASSERT_EQ(b->size(), 84u);
    EXPECT_TRUE(std::equal(prev.begin(), prev.end(), b->begin() + 4)) << h;
    prev = dsha256(*b);
    // The bits are stored little-endian at the end of the header. The top byte is widened to
    // uint32_t before the shift, since moving an int by 24 could reach its sign bit.
    uint32_t bits = (*b)[76] | (*b)[77] << 8 | (*b)[78] << 16 | uint32_t((*b)[79]) << 24;
    // At the default spacing the difficulty rule leaves the bits unchanged.
    EXPECT_EQ(bits, uint32_t(ZEL_POW_BITS_TEST_FOR_TESTS));
    EXPECT_TRUE(meets_target(prev, bits));
    EXPECT_EQ(get("/block/height/" + std::to_string(h))["hash"], hex0x(prev));
  }
  // Blocks 4 and 5: the end is cut to the tip here too.
  EXPECT_EQ(get("/headers/4/100")["headers"].size(), 2u);
  EXPECT_EQ(ledger.handle("GET", "/block/height/6", "")->status, 404);
}

// What clients demand of a header's time: not ahead of their clock, above the median of the
// eleven before it. A history mined quickly, with no gap or a huge one, keeps both.
TEST_F(LedgerTest, QuicklyMinedHistoryIsStampedInThePastAndAboveTheMedian) {
  // (few with no gap: the difficulty rule makes each much harder than the last)
  post("/test/ledger/mine", {{"count", 12}});
  post("/test/ledger/mine", {{"count", 4}, {"spacing", 0}});
  // At the clock, six blocks fit in one second before the median reaches it.
  post("/test/ledger/mine", {{"count", 6}, {"spacing", uint64_t(1) << 40}});
  // Read after the mining, so no stamp taken from the clock can be later than this.
  auto now = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto headers = get("/headers/0/2000")["headers"];
  // The genesis block plus 12, 4 and 6 mined ones.
  ASSERT_EQ(headers.size(), 23u);
  std::vector<uint64_t> times;
  for (const auto& text : headers) {
    auto b = unhex(text.get<std::string>());
    uint64_t t = 0;
    // The time is eight bytes, little-endian, from byte 68, so it is read from the highest byte
    // down.
    for (int k = 7; k >= 0; --k) t = (t << 8) | (*b)[68 + k];
    EXPECT_LE(t, now) << "block " << times.size();
    if (!times.empty()) {
      // Near the genesis there are fewer than eleven headers, so it takes as many as there are.
      // For an even count, size / 2 picks the upper of the two middle values.
      std::vector<uint64_t> last(times.end() - std::min<size_t>(11, times.size()), times.end());
      std::sort(last.begin(), last.end());
      EXPECT_GT(t, last[last.size() / 2]) << "block " << times.size();
    }
    times.push_back(t);
  }
}

TEST(MerkleTest, RootsAndBranchesOfOddAndEvenCounts) {
  // At 3 and 5 a level has an odd number of nodes, and at 1 the root is the id itself and the
  // branch is empty.
  for (size_t n : {1u, 2u, 3u, 5u, 8u}) {
    std::vector<Hash> ids(n);
    for (size_t i = 0; i < n; ++i) ids[i].fill(uint8_t(i + 1));
    Hash root = merkle_root(ids);
    if (n == 1) {
      EXPECT_EQ(root, ids[0]);
    }
    for (size_t i = 0; i < n; ++i) {
      Hash cur = ids[i];
      size_t index = i;
      for (const Hash& h : merkle_branch(ids, i)) {
        Bytes pair;
        // One of a and b refers to cur, so both are copied into pair before cur is overwritten.
        const Hash& a = index % 2 ? h : cur;
        const Hash& b = index % 2 ? cur : h;
        pair.insert(pair.end(), a.begin(), a.end());
        pair.insert(pair.end(), b.begin(), b.end());
        cur = dsha256(pair);
        index /= 2;
      }
      // Shows that the branch wasn't too short: for the last of five ids the index goes 4, 2, 1, 0
      // in three steps.
      EXPECT_EQ(index, 0u);
      EXPECT_EQ(cur, root) << n << " " << i;
    }
  }
}

TEST_F(LedgerTest, ControlsAndFaultsOnlyInTestMode) {
  // With times at 1 the fault replaces a single answer, and the next request gets the real one.
  post("/test/ledger/fault", {{"path", "/tip"}, {"status", 503}, {"body", "down"}, {"times", 1}});
  auto a = ledger.handle("GET", "/tip", "");
  EXPECT_EQ(a->status, 503);
  EXPECT_EQ(a->body, "down");
  EXPECT_EQ(ledger.handle("GET", "/tip", "")->status, 200);
  // No value means the path isn't the ledger's to answer, which differs from a 404 given by the
  // ledger.
  EXPECT_EQ(ledger.handle("GET", "/not-a-ledger-route", ""), std::nullopt);

  // Outside test mode the controls look like any unknown path, and the height checked last is
  // still 0.
  Ledger release(false);
  EXPECT_EQ(release.handle("POST", "/test/ledger/fund", R"({"address":"0x00","value":1})"), std::nullopt);
  EXPECT_EQ(release.handle("POST", "/test/ledger/mine", "{}"), std::nullopt);
  EXPECT_EQ(json::parse(release.handle("GET", "/tip", "")->body)["height"], 0);
}

// The web interface's known answers, computed in Python apart from both implementations.
TEST(LedgerVectors, DigestAndSignaturesAgreeWithTheKnownAnswers) {
  std::ifstream in(ZEL_VECTORS);
  json v = json::parse(in);
  // With another network id each digest below would differ, so this is settled first.
  ASSERT_EQ(v["network"], hex0x(kTestNetwork));
  for (const auto& c : v["txs"]) {
    std::string why;
    auto tx = decode(*unhex(c["signed"].get<std::string>()), &why);
    ASSERT_TRUE(tx) << why;
    // The second argument leaves out the signatures.
    EXPECT_EQ(hex(encode(*tx, true)), c["stripped"]);
    EXPECT_EQ(hex0x(txid_of(*tx)), c["txid"]);
    Hash digest = sig_hash(*tx, kTestNetwork);
    EXPECT_EQ(hex(digest), c["sigHash"]);
    auto who = classic_signer(tx->inputs[0].script_sig, digest);
    ASSERT_TRUE(who);
    EXPECT_EQ(hex0x(*who), v["address"]);
    // Decoding and encoding again must give back the same bytes, signatures included.
    EXPECT_EQ(encode(*tx), *unhex(c["signed"].get<std::string>()));
  }
}

TEST(LedgerDecode, LimitsAndRefusals) {
  Tx tx;
  tx.inputs.push_back(Input{});
  tx.outputs.push_back(Output{});
  tx.app.kind = AppKind::propose;
  tx.app.domain = std::string(128, 'd');
  tx.app.uri = std::string(512, 'u');
  // Taken while the uri is at its limit of 512, and reused below as the valid base for the
  // trailing and short cases.
  Bytes ok = encode(tx);
  std::string why;
  EXPECT_TRUE(decode(ok, &why)) << why;
  tx.app.uri.push_back('u');
  // encode writes the 513 characters without complaint; the limit is enforced in decode.
  EXPECT_FALSE(decode(encode(tx), &why));
  EXPECT_EQ(why, "length");
  Bytes trailing = ok;
  trailing.push_back(0);
  EXPECT_FALSE(decode(trailing, &why));
  EXPECT_EQ(why, "trailing bytes");
  EXPECT_FALSE(decode(Bytes(ok.begin(), ok.end() - 1), &why));
  EXPECT_EQ(why, "short");
}

}  // namespace
}  // namespace zel

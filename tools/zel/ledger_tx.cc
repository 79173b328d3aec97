/*
 * Moves a transaction between its forms: bytes on the wire, the JSON a client submits, the JSON
 * read back, and the hashes taken from its bytes. Either decode() or from_json() yields a Tx, and
 * encode() is the one place that lays it out, so ids and signing digests both rest on its field
 * order. classic_signer() then turns a script and such a digest into the signer's address. The
 * remaining functions serialise block headers, fold txids into a merkle root or branch, and test a
 * hash against a difficulty target. Failures travel as small exceptions inside the parsers and
 * come out as an empty optional with a reason.
 */
#include "ledger_tx.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <secp256k1.h>

#include <cstring>
#include <stdexcept>

#include "main/base/text.h"

namespace zel::ledger {
namespace {

// Appends to one growing buffer. Numbers go lowest byte first, so u32(0x01020304) adds 04 03 02
// 01, and text is an 8-byte length followed by its bytes.
class Writer {
 public:
  void bytes(const uint8_t* p, size_t n) { out.insert(out.end(), p, p + n); }
  template <class C>
  void bytes(const C& c) { bytes(c.data(), c.size()); }
  void u32(uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i))); }
  void u64(uint64_t v) { for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i))); }
  void text(const std::string& s) {
    u64(s.size());
    bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  }
  Bytes out;
};

// Thrown by Reader and caught in decode(). It holds a bare pointer, so throw it with string
// literals only.
struct Fail {
  const char* reason;
};

// A cursor over bytes it doesn't own: the buffer must outlive the reader. Every read goes through
// need() before it touches the data, and moves at_ only after that check.
class Reader {
 public:
  explicit Reader(const Bytes& b) : b_(b) {}
  void need(uint64_t n) const {
    // at_ stays at or below the size, so the subtraction can't wrap, whereas at_ + n could for a
    // huge n. With 10 bytes, at_ at 8 and n of 4, 2 < 4 throws.
    if (b_.size() - at_ < n) throw Fail{"short"};
  }
  // A little-endian unsigned number of sizeof(T) bytes.
  template <typename T>
  T le() {
    need(sizeof(T));
    T v = 0;
    // The byte is widened to T before the shift; as a plain int, the upper bytes of a 64-bit
    // number would be shifted out of range.
    for (size_t i = 0; i < sizeof(T); ++i) v |= T(b_[at_ + i]) << (8 * i);
    at_ += sizeof(T);
    return v;
  }
  uint32_t u32() { return le<uint32_t>(); }
  uint64_t u64() { return le<uint64_t>(); }
  // Reads a length and checks it before anyone loops or allocates by it, so a few bytes claiming
  // billions of items fail with "length" at once.
  size_t count(size_t limit) {
    uint64_t n = u64();
    if (n > limit) throw Fail{"length"};
    return size_t(n);
  }
  template <size_t N>
  std::array<uint8_t, N> fixed() {
    need(N);
    std::array<uint8_t, N> a;
    std::memcpy(a.data(), b_.data() + at_, N);
    at_ += N;
    return a;
  }
  Bytes take(size_t n) {
    need(n);
    Bytes v(b_.begin() + at_, b_.begin() + at_ + n);
    at_ += n;
    return v;
  }
  std::string text(size_t limit) {
    Bytes v = take(count(limit));
    std::string s(v.begin(), v.end());
    // The limit counts bytes, not characters. Bad UTF-8 is refused here because the text can later
    // reach to_json(), and the JSON library throws when it dumps invalid UTF-8.
    if (!quorvel::is_utf8(s)) throw Fail{"utf-8"};
    return s;
  }
  bool done() const { return at_ == b_.size(); }

 private:
  const Bytes& b_;
  size_t at_ = 0;
};

// Made once on first use and kept until the process ends. Parsing and verifying leave the context
// unchanged, so threads can share it.
secp256k1_context* context() {
  static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
  return ctx;
}

}  // namespace

// The order here must match decode() field for field. Without inputs, outputs or an app the result
// is 4 + 8 + 8 + 4 + 4 = 28 bytes; a stripped input adds 44 and an output 28.
Bytes encode(const Tx& tx, bool stripped) {
  Writer w;
  w.u32(tx.version);
  w.u64(tx.inputs.size());
  for (const auto& in : tx.inputs) {
    w.bytes(in.txid);
    w.u32(in.vout);
    if (stripped) {
      // A signature can't cover itself, so scripts are left out of what is hashed. The zero length
      // stays, which keeps the layout decodable.
      w.u64(0);
    } else {
      w.u64(in.script_sig.size());
      w.bytes(in.script_sig);
    }
  }
  w.u64(tx.outputs.size());
  for (const auto& o : tx.outputs) {
    w.u64(o.value);
    w.bytes(o.addr);
  }
  w.u32(tx.locktime);
  w.u32(uint32_t(tx.app.kind));
  if (tx.app.kind == AppKind::propose) {
    w.text(tx.app.domain);
    w.bytes(tx.app.payload_hash);
    w.text(tx.app.uri);
    w.u64(tx.app.expires_epoch);
  } else if (tx.app.kind == AppKind::attest) {
    w.bytes(tx.app.proposal_id);
    w.u32(tx.app.score);
    w.u32(tx.app.confidence);
  }
  return w.out;
}

// Accepts just the bytes that encode() would write for the same transaction: fields have one
// width, and leftovers are refused. `reason` is set only on failure.
std::optional<Tx> decode(const Bytes& raw, std::string* reason) {
  try {
    Reader r(raw);
    Tx tx;
    tx.version = r.u32();
    size_t n_in = r.count(kMaxItems);
    for (size_t i = 0; i < n_in; ++i) {
      Input in;
      in.txid = r.fixed<32>();
      in.vout = r.u32();
      in.script_sig = r.take(r.count(kMaxItems));
      tx.inputs.push_back(std::move(in));
    }
    size_t n_out = r.count(kMaxItems);
    for (size_t i = 0; i < n_out; ++i) {
      Output o;
      o.value = r.u64();
      o.addr = r.fixed<20>();
      tx.outputs.push_back(o);
    }
    tx.locktime = r.u32();
    uint32_t kind = r.u32();
    // Checked before the cast, so the branches below see only the three named kinds.
    if (kind > 2) throw Fail{"app kind"};
    tx.app.kind = AppKind(kind);
    if (tx.app.kind == AppKind::propose) {
      tx.app.domain = r.text(kMaxDomain);
      tx.app.payload_hash = r.fixed<32>();
      tx.app.uri = r.text(kMaxUri);
      tx.app.expires_epoch = r.u64();
    } else if (tx.app.kind == AppKind::attest) {
      tx.app.proposal_id = r.fixed<32>();
      tx.app.score = r.u32();
      tx.app.confidence = r.u32();
    }
    if (!r.done()) throw Fail{"trailing bytes"};
    return tx;
  } catch (const Fail& f) {
    if (reason) *reason = f.reason;
    return std::nullopt;
  }
}

namespace {

// Owns its text, unlike Fail, because these messages are put together at run time from a field's
// name.
struct JsonFail {
  std::string reason;
};

template <size_t N>
std::array<uint8_t, N> json_fixed(const nlohmann::json& j, const char* what) {
  if (!j.is_array() || j.size() != N) throw JsonFail{std::string(what) + " must be " + std::to_string(N) + " bytes"};
  std::array<uint8_t, N> a{};
  for (size_t i = 0; i < N; ++i) {
    // The type check comes first because the library would quietly convert other numbers, such as
    // 1.5 to 1. So 255 passes, while 256, -1 and 1.5 are refused.
    if (!j[i].is_number_unsigned() || j[i].get<uint64_t>() > 255) throw JsonFail{std::string(what) + " has a value that isn't a byte"};
    a[i] = uint8_t(j[i].get<uint64_t>());
  }
  return a;
}

Bytes json_bytes(const nlohmann::json& j, const char* what, size_t limit) {
  if (!j.is_array()) throw JsonFail{std::string(what) + " must be an array of bytes"};
  if (j.size() > limit) throw JsonFail{std::string(what) + " is too long"};
  Bytes b;
  b.reserve(j.size());
  for (const auto& v : j) {
    if (!v.is_number_unsigned() || v.get<uint64_t>() > 255) throw JsonFail{std::string(what) + " has a value that isn't a byte"};
    b.push_back(uint8_t(v.get<uint64_t>()));
  }
  return b;
}

// Callers that narrow the result to 32 bits pass UINT32_MAX as `max`, so their casts lose nothing.
// A null, which stands for a missing field, fails here too.
uint64_t json_u64(const nlohmann::json& j, const char* what, uint64_t max = UINT64_MAX) {
  if (!j.is_number_unsigned() || j.get<uint64_t>() > max) throw JsonFail{std::string(what) + " must be a whole number in range"};
  return j.get<uint64_t>();
}

std::string json_text(const nlohmann::json& j, const char* what, size_t limit) {
  if (!j.is_string()) throw JsonFail{std::string(what) + " must be text"};
  auto s = j.get<std::string>();
  if (s.size() > limit) throw JsonFail{std::string(what) + " is too long"};
  return s;
}

}  // namespace

// A missing required field is read as null, which the helpers refuse by the field's name. Four may
// be left out: script_sig (empty), locktime (0), app ("None") and an attest's confidence (1).
std::optional<Tx> from_json(const nlohmann::json& j, std::string* reason) {
  try {
    if (!j.is_object()) throw JsonFail{"the transaction must be an object"};
    Tx tx;
    tx.version = uint32_t(json_u64(j.value("version", nlohmann::json()), "version", UINT32_MAX));
    const auto& ins = j.value("inputs", nlohmann::json());
    const auto& outs = j.value("outputs", nlohmann::json());
    if (!ins.is_array() || ins.size() > kMaxItems) throw JsonFail{"inputs must be a list of at most 10000"};
    if (!outs.is_array() || outs.size() > kMaxItems) throw JsonFail{"outputs must be a list of at most 10000"};
    for (const auto& i : ins) {
      if (!i.is_object() || !i.contains("prevout") || !i["prevout"].is_object()) throw JsonFail{"an input needs a prevout"};
      Input in;
      in.txid = json_fixed<32>(i["prevout"].value("txid", nlohmann::json()), "prevout txid");
      in.vout = uint32_t(json_u64(i["prevout"].value("vout", nlohmann::json()), "vout", UINT32_MAX));
      in.script_sig = json_bytes(i.value("script_sig", nlohmann::json::array()), "script_sig", kMaxItems);
      tx.inputs.push_back(std::move(in));
    }
    for (const auto& o : outs) {
      if (!o.is_object()) throw JsonFail{"an output must be an object"};
      Output out;
      out.value = json_u64(o.value("value", nlohmann::json()), "value");
      out.addr = json_fixed<20>(o.value("script_pubkey", nlohmann::json()), "script_pubkey");
      tx.outputs.push_back(out);
    }
    tx.locktime = uint32_t(json_u64(j.value("locktime", nlohmann::json(0)), "locktime", UINT32_MAX));
    const auto& app = j.value("app", nlohmann::json("None"));
    if (app == "None") {
      tx.app.kind = AppKind::none;
    } else if (app.is_object() && app.size() == 1 && app.contains("Propose") && app["Propose"].is_object()) {
      const auto& p = app["Propose"];
      tx.app.kind = AppKind::propose;
      tx.app.domain = json_text(p.value("domain", nlohmann::json()), "domain", kMaxDomain);
      tx.app.payload_hash = json_fixed<32>(p.value("payload_hash", nlohmann::json()), "payload_hash");
      tx.app.uri = json_text(p.value("uri", nlohmann::json()), "uri", kMaxUri);
      tx.app.expires_epoch = json_u64(p.value("expires_epoch", nlohmann::json()), "expires_epoch");
    } else if (app.is_object() && app.size() == 1 && app.contains("Attest") && app["Attest"].is_object()) {
      const auto& a = app["Attest"];
      tx.app.kind = AppKind::attest;
      tx.app.proposal_id = json_fixed<32>(a.value("proposal_id", nlohmann::json()), "proposal_id");
      tx.app.score = uint32_t(json_u64(a.value("score", nlohmann::json()), "score", UINT32_MAX));
      tx.app.confidence = uint32_t(json_u64(a.value("confidence", nlohmann::json(1)), "confidence", UINT32_MAX));
    } else {
      throw JsonFail{"unknown app"};
    }
    return tx;
  } catch (const JsonFail& f) {
    if (reason) *reason = f.reason;
    return std::nullopt;
  } catch (const nlohmann::json::exception& e) {
    if (reason) *reason = "malformed transaction";
    return std::nullopt;
  }
}

// Not the inverse of from_json(): bytes come out as hex strings and the app as a flat object with
// a kind, neither of which from_json() takes.
nlohmann::json to_json(const Tx& tx) {
  nlohmann::json j;
  j["version"] = tx.version;
  // Set explicitly so that a transaction without inputs shows [] instead of lacking the key.
  j["inputs"] = nlohmann::json::array();
  for (const auto& in : tx.inputs)
    j["inputs"].push_back({{"txid", hex0x(in.txid)}, {"vout", in.vout}, {"script_sig", hex(in.script_sig)}});
  j["outputs"] = nlohmann::json::array();
  for (const auto& o : tx.outputs) j["outputs"].push_back({{"value", o.value}, {"script_pubkey", hex0x(o.addr)}});
  j["locktime"] = tx.locktime;
  if (tx.app.kind == AppKind::propose)
    j["app"] = {{"kind", "propose"},
                {"domain", tx.app.domain},
                {"payload_hash", hex0x(tx.app.payload_hash)},
                {"uri", tx.app.uri},
                {"expires_epoch", tx.app.expires_epoch}};
  else if (tx.app.kind == AppKind::attest)
    j["app"] = {{"kind", "attest"},
                {"proposal_id", hex0x(tx.app.proposal_id)},
                {"score", tx.app.score},
                {"confidence", tx.app.confidence}};
  else
    j["app"] = {{"kind", "none"}};
  return j;
}

Hash sha256(const uint8_t* data, size_t n) {
  Hash h;
  SHA256(data, n, h.data());
  return h;
}

Hash dsha256(const uint8_t* data, size_t n) {
  Hash a = sha256(data, n);
  return sha256(a.data(), a.size());
}

Addr hash160(const uint8_t* data, size_t n) {
  Hash s = sha256(data, n);
  Addr out{};
  unsigned int len = 0;
  // An OpenSSL build may come without RIPEMD-160. Throwing then keeps the zero-filled `out` from
  // passing as an address.
  if (EVP_Digest(s.data(), s.size(), out.data(), &len, EVP_ripemd160(), nullptr) != 1 || len != 20)
    throw std::runtime_error("RIPEMD-160 is not available");
  return out;
}

// Scripts are left out, so signing a transaction or replacing a signature doesn't change its id.
Hash txid_of(const Tx& tx) { return dsha256(encode(tx, true)); }

// Hashes tag, tag, stripped transaction and network id, then hashes that result twice more. The
// network id keeps a signature made for one network from verifying on another. There is one digest
// per transaction, the same for all its inputs.
Hash sig_hash(const Tx& tx, const Hash& network_id) {
  static const Hash tag = [] {
    const char* t = "ZEL_SIG_V1";
    return sha256(reinterpret_cast<const uint8_t*>(t), std::strlen(t));
  }();
  Bytes msg(tag.begin(), tag.end());
  msg.insert(msg.end(), tag.begin(), tag.end());
  Bytes stripped = encode(tx, true);
  msg.insert(msg.end(), stripped.begin(), stripped.end());
  msg.insert(msg.end(), network_id.begin(), network_id.end());
  Hash t = sha256(msg);
  return dsha256(t.data(), t.size());
}

std::optional<Addr> classic_signer(const Bytes& s, const Hash& digest) {
  // The layout is length 64, the signature at 1 to 64, length 33 at 65, and the public key at 66
  // to 98: 99 bytes. The size is tested first so that the indexing is in range.
  if (s.size() != 99 || s[0] != 64 || s[65] != 33) return std::nullopt;
  secp256k1_pubkey pub;
  secp256k1_ecdsa_signature sig;
  if (!secp256k1_ec_pubkey_parse(context(), &pub, s.data() + 66, 33)) return std::nullopt;
  if (!secp256k1_ecdsa_signature_parse_compact(context(), &sig, s.data() + 1)) return std::nullopt;
  // Verification refuses a high S by itself, which is the rule we want.
  if (!secp256k1_ecdsa_verify(context(), &sig, digest.data(), &pub)) return std::nullopt;
  // The key comes from the script itself, so this says who signed, not who may spend; that takes a
  // comparison with the coin's address.
  return hash160(s.data() + 66, 33);
}

std::string hex(const uint8_t* data, size_t n) {
  return quorvel::hex_encode(std::string_view(reinterpret_cast<const char*>(data), n));
}

std::optional<Bytes> unhex(std::string_view t, size_t n) {
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
  // The length is counted without the prefix: "0xab" fits n = 1. With n = 0 no length is asked
  // for.
  if (n && t.size() != 2 * n) return std::nullopt;
  auto b = quorvel::hex_decode(t);
  if (!b) return std::nullopt;
  return Bytes(b->begin(), b->end());
}

// The fields take 4 + 32 + 32 + 8 + 4 + 4 = 84 bytes, which puts the nonce in the last four, at
// offset 80.
Bytes encode_header(const Header& h) {
  Writer w;
  w.u32(h.version);
  w.bytes(h.prev);
  w.bytes(h.merkle);
  w.u64(h.time);
  w.u32(h.bits);
  w.u32(h.nonce);
  return w.out;
}

namespace {
Hash pair_hash(const Hash& a, const Hash& b) {
  uint8_t buf[64];
  std::memcpy(buf, a.data(), 32);
  std::memcpy(buf + 32, b.data(), 32);
  return dsha256(buf, 64);
}
}  // namespace

// Halves the level until one hash is left. Three txids a, b, c become [ab, cc] and then the root.
// A single txid is its own root, and an empty list gives all zeros.
Hash merkle_root(const std::vector<Hash>& txids) {
  if (txids.empty()) return Hash{};
  std::vector<Hash> level = txids;
  while (level.size() > 1) {
    std::vector<Hash> next;
    for (size_t i = 0; i < level.size(); i += 2)
      next.push_back(pair_hash(level[i], i + 1 < level.size() ? level[i + 1] : level[i]));
    level = std::move(next);
  }
  return level[0];
}

// Collects the sibling at each level, lowest first; `index` must be below the number of txids. For
// index 2 of a, b, c there is no sibling 3, so c itself is taken, then index 1 takes ab. The
// pairing must stay the same as in merkle_root().
std::vector<Hash> merkle_branch(const std::vector<Hash>& txids, size_t index) {
  std::vector<Hash> branch;
  std::vector<Hash> level = txids;
  while (level.size() > 1) {
    size_t sibling = index ^ 1;
    branch.push_back(sibling < level.size() ? level[sibling] : level[index]);
    std::vector<Hash> next;
    for (size_t i = 0; i < level.size(); i += 2)
      next.push_back(pair_hash(level[i], i + 1 < level.size() ? level[i + 1] : level[i]));
    level = std::move(next);
    index /= 2;
  }
  return branch;
}

// The top byte of `bits` is the target's length in bytes and the rest its leading three.
// 0x1d00ffff has length 29, so 00 ff ff lands at positions 3 to 5. A zero part, a set sign bit or
// a length above 32 gives false for any hash.
bool meets_target(const Hash& hash, uint32_t bits) {
  uint32_t exponent = bits >> 24, mantissa = bits & 0xffffff;
  if (!exponent || !mantissa || (mantissa & 0x800000) || exponent > 32) return false;
  // The target as 32 big-endian bytes.
  uint8_t m[3] = {uint8_t(mantissa >> 16), uint8_t(mantissa >> 8), uint8_t(mantissa)};
  Hash target{};
  for (int k = 0; k < 3; ++k) {
    // byte k of the mantissa sits at big-endian position 32 - exponent + k
    int pos = 32 - int(exponent) + k;
    // With a length below 3 the low mantissa bytes fall past the end and are dropped: length 1
    // keeps only m[0], at position 31.
    if (pos >= 0 && pos < 32) target[pos] = m[k];
  }
  return std::memcmp(hash.data(), target.data(), 32) <= 0;
}

}  // namespace zel::ledger

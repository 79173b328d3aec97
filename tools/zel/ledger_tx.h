#pragma once
// The ledger's transaction format, hashes and signature checks. The wire layout is
// little-endian throughout and no byte order is reversed anywhere.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zel::ledger {

using Bytes = std::vector<uint8_t>;
using Hash = std::array<uint8_t, 32>;
using Addr = std::array<uint8_t, 20>;

struct Input {
  Hash txid{};
  uint32_t vout = 0;
  Bytes script_sig;
};
struct Output {
  uint64_t value = 0;
  Addr addr{};
};
enum class AppKind : uint32_t { none = 0, propose = 1, attest = 2 };
struct App {
  AppKind kind = AppKind::none;
  std::string domain;  // propose
  Hash payload_hash{};
  std::string uri;
  uint64_t expires_epoch = 0;
  Hash proposal_id{};  // attest
  uint32_t score = 0;
  uint32_t confidence = 0;
};
struct Tx {
  uint32_t version = 1;
  std::vector<Input> inputs;
  std::vector<Output> outputs;
  uint32_t locktime = 0;
  App app;
};

constexpr size_t kMaxItems = 10000;  // inputs, outputs and scriptSig bytes
constexpr size_t kMaxDomain = 128;
constexpr size_t kMaxUri = 512;

Bytes encode(const Tx& tx, bool stripped = false);
// The reason ("short", "length", "app kind", "trailing bytes", "utf-8") on failure.
std::optional<Tx> decode(const Bytes& raw, std::string* reason = nullptr);
// The submit form: byte arrays as arrays of numbers, the app as "None" or {Propose|Attest: ...}.
std::optional<Tx> from_json(const nlohmann::json& j, std::string* reason = nullptr);
nlohmann::json to_json(const Tx& tx);  // the read-back form: hex strings, 0x-prefixed ids

Hash sha256(const uint8_t* data, size_t n);
inline Hash sha256(const Bytes& b) { return sha256(b.data(), b.size()); }
Hash dsha256(const uint8_t* data, size_t n);
inline Hash dsha256(const Bytes& b) { return dsha256(b.data(), b.size()); }
Addr hash160(const uint8_t* data, size_t n);

Hash txid_of(const Tx& tx);
Hash sig_hash(const Tx& tx, const Hash& network_id);

// The address whose key made this classic scriptSig over the digest (low S), else none.
std::optional<Addr> classic_signer(const Bytes& script_sig, const Hash& digest);

std::string hex(const uint8_t* data, size_t n);
template <class C>
std::string hex(const C& c) { return hex(c.data(), c.size()); }
template <class C>
std::string hex0x(const C& c) { return "0x" + hex(c.data(), c.size()); }
// Hex with or without 0x, either case, of exactly `n` bytes when n > 0.
std::optional<Bytes> unhex(std::string_view text, size_t n = 0);

// 84-byte block headers and merkle roots of txids (the last one paired with itself when odd).
struct Header {
  uint32_t version = 1;
  Hash prev{};
  Hash merkle{};
  uint64_t time = 0;
  uint32_t bits = 0;
  uint32_t nonce = 0;
};
Bytes encode_header(const Header& h);
Hash merkle_root(const std::vector<Hash>& txids);
std::vector<Hash> merkle_branch(const std::vector<Hash>& txids, size_t index);
// Whether the hash, read as a big-endian number, is at most the target of `bits`.
bool meets_target(const Hash& hash, uint32_t bits);

}  // namespace zel::ledger

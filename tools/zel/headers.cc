/*
 * Works out the difficulty bits and the time a new block header must carry from the headers before
 * it. expected_bits expands compact targets into big numbers, averages them, scales by recent
 * solve times and packs the result again, never easier than the limit. stamp_time builds on
 * median_time. Nothing is kept between calls.
 */
#include "headers.h"

#include <algorithm>
#include <memory>

#include <openssl/bn.h>

namespace zel::ledger {
namespace {

using Big = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
// A new BIGNUM starts at zero, which the sum in expected_bits relies on.
Big big() { return Big(BN_new(), BN_free); }

constexpr uint64_t kWindow = 45;
constexpr uint64_t kSpacing = 120;

// The target of compact bits; false when the form is invalid.
bool target(uint32_t bits, BIGNUM* out) {
  uint32_t exponent = bits >> 24, mantissa = bits & 0xffffff;
  if (!exponent || !mantissa || (mantissa & 0x800000) || exponent > 32) return false;
  BN_set_word(out, mantissa);
  // The value is mantissa * 256^(exponent - 3): 0x04001234 gives 0x123400, 0x02123456 gives
  // 0x1234.
  if (exponent <= 3) BN_rshift(out, out, 8 * int(3 - exponent));
  else BN_lshift(out, out, 8 * int(exponent - 3));
  return !BN_is_zero(out) && BN_num_bits(out) <= 256;
}

uint32_t compact(const BIGNUM* t) {
  int n = BN_num_bytes(t);
  unsigned char buf[40] = {};
  BN_bn2bin(t, buf);
  uint32_t mantissa = 0;
  for (int k = 0; k < 3; ++k) mantissa = (mantissa << 8) | (k < n ? buf[k] : 0);
  // The mantissa's top bit must stay clear, or target refuses it. 0x800000 is therefore packed as
  // 0x04008000.
  if (mantissa & 0x800000) {
    mantissa >>= 8;
    ++n;
  }
  return (uint32_t(n) << 24) | mantissa;
}

bool acceptable(uint32_t bits, const BIGNUM* limit) {
  Big t = big();
  return target(bits, t.get()) && BN_cmp(t.get(), limit) <= 0;
}

}  // namespace

uint32_t expected_bits(uint64_t height, const std::vector<Header>& before, uint32_t limit_bits) {
  Big limit = big();
  target(limit_bits, limit.get());
  if (height == 0 || before.empty() || !acceptable(before.back().bits, limit.get())) return limit_bits;
  if (height == 1) return before.back().bits;
  uint64_t n = std::min(kWindow, height);
  if (before.size() < n) return limit_bits;
  auto w = before.end() - long(n);
  uint64_t weighted = 0, weights = 0;
  for (uint64_t i = 1; i < n; ++i) {
    uint64_t solve = w[i].time > w[i - 1].time ? w[i].time - w[i - 1].time : 0;
    // Recent gaps weigh more. A clock that stands still or runs back counts as 1 second, a long
    // gap as at most 1440.
    solve = std::clamp<uint64_t>(solve, 1, 1440);
    weighted += solve * i;
    weights += i;
  }
  uint64_t mean = weighted / weights;
  Big sum = big(), t = big();
  for (uint64_t i = 0; i < n; ++i) {
    if (!target(w[i].bits, t.get())) return limit_bits;
    BN_add(sum.get(), sum.get(), t.get());
  }
  BN_div_word(sum.get(), static_cast<BN_ULONG>(n));
  // Multiplying before dividing keeps precision. A mean of 60 seconds halves the average target.
  BN_mul_word(sum.get(), static_cast<BN_ULONG>(mean));
  BN_div_word(sum.get(), static_cast<BN_ULONG>(kSpacing));
  if (BN_cmp(sum.get(), limit.get()) > 0) BN_copy(sum.get(), limit.get());
  if (BN_is_zero(sum.get())) return limit_bits;
  uint32_t bits = compact(sum.get());
  return acceptable(bits, limit.get()) ? bits : limit_bits;
}

uint64_t median_time(const std::vector<Header>& before) {
  std::vector<uint64_t> times;
  for (size_t i = before.size() > 11 ? before.size() - 11 : 0; i < before.size(); ++i) times.push_back(before[i].time);
  if (times.empty()) return 0;
  std::sort(times.begin(), times.end());
  // For an even count this is the upper middle: 1, 2, 3, 4 gives 3.
  return times[times.size() / 2];
}

uint64_t stamp_time(const std::vector<Header>& before, uint64_t wanted, uint64_t now) {
  uint64_t floor = before.empty() ? 0 : median_time(before) + 1;
  // The floor wins over now: with a median of 1000, a wanted 900 becomes 1001.
  return std::max(std::min(wanted, now), floor);
}

}  // namespace zel::ledger

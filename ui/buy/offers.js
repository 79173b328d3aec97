// Market offers: which offers count, and the integer pricing of a maker's pool. Every amount
// is a BigInt of the token's smallest unit; divisions round where the market rounds.
import { u64 } from '../net/base/bytes.js';
import { objectSigner } from './market.js';
import { NetError } from '../net/base/errors.js';

export const OFFER_TYPE = 'zel_usdc_sell_zel';
export const BPS = 10_000n;
export const USDC_UNIT = 1_000_000n;
const FUTURE_SLACK_MS = 120_000;

const ceilDiv = (a, b) => (a + b - 1n) / b;

// The USDC a pool asks for t units of ZEL, before the fee.
export function costOf(t, pool) {
  if (t <= 0n || t * 2n > pool.poolZel) throw new NetError('SIZE');
  const base = ceilDiv(pool.poolUsdc * t, pool.poolZel - t);
  return ceilDiv(base * (BPS + pool.spreadBps), BPS);
}

// The most ZEL a budget b (after the fee) buys from a pool.
export function zelFor(b, pool) {
  if (b <= 0n) return 0n;
  const r = (b * BPS) / (BPS + pool.spreadBps);
  let n = (pool.poolZel * r) / (pool.poolUsdc + r);
  if (n * 2n > pool.poolZel) n = pool.poolZel / 2n;
  while (n > 0n && costOf(n, pool) > b) n -= 1n + n / 1_000_000n;
  return n > 0n ? n : 0n;
}

const sameHex = (a, b) => typeof a === 'string' && typeof b === 'string' && a.toLowerCase() === b.toLowerCase();

// An offer's terms as exact amounts, or null when any is missing or malformed.
export function offerTerms(object) {
  try {
    const p = object.payload;
    const t = {
      poolUsdc: u64(p.poolUsdc),
      poolZel: u64(p.poolZel),
      spreadBps: u64(p.spreadBps),
      feeUsdc: u64(p.feeUsdc),
      minTradeUsdc: u64(p.minTradeUsdc),
      maxTradeUsdc: u64(p.maxTradeUsdc),
      validBefore: u64(p.validBefore),
    };
    return t.poolUsdc > 0n && t.poolZel > 0n ? t : null;
  } catch {
    return null;
  }
}

// The newest valid offer of each maker (not left out), with its terms. `now` is milliseconds.
export async function keptOffers(objects, { market, firstBlockHash, now, without = new Set() }) {
  const byMaker = new Map();
  for (const o of objects ?? []) {
    const p = o?.payload;
    if (o?.objectType !== 'offer' || !p || p.offerType !== OFFER_TYPE) continue;
    if (typeof p.marketMaker !== 'string' || !/^0x[0-9a-fA-F]{40}$/.test(p.marketMaker)) continue;
    const maker = p.marketMaker.toLowerCase();
    if (without.has(maker)) continue;
    if (!sameHex(p.settlementContract, market.settlement) || !sameHex(p.usdc, market.usdc)) continue;
    if (!sameHex(p.zelGenesisHash, firstBlockHash)) continue;
    if (typeof o.createdAt !== 'number' || !(o.createdAt <= now + FUTURE_SLACK_MS)) continue;
    const terms = offerTerms(o);
    if (!terms || terms.validBefore * 1000n <= BigInt(Math.floor(now))) continue;
    const kept = byMaker.get(maker);
    if (kept && kept.offer.createdAt >= o.createdAt) continue;
    if ((await objectSigner(o)) !== maker) continue;
    byMaker.set(maker, { maker, offer: o, terms });
  }
  return [...byMaker.values()];
}

// The offers usable for a spend s, most ZEL first.
export function usableOffers(kept, s) {
  const out = [];
  for (const { maker, offer, terms } of kept) {
    try {
      if (s <= terms.feeUsdc) continue;
      const zel = zelFor(s - terms.feeUsdc, terms);
      if (zel === 0n) continue;
      const cost = costOf(zel, terms);
      if (cost < terms.minTradeUsdc || cost + terms.feeUsdc > terms.maxTradeUsdc) continue;
      out.push({ maker, offer, terms, zel, cost, fee: terms.feeUsdc, total: cost + terms.feeUsdc });
    } catch {
      // a pool that can't price this spend is skipped
    }
  }
  return out.sort((a, b) => (a.zel < b.zel ? 1 : a.zel > b.zel ? -1 : 0));
}

// USDC for showing: exact units become a decimal number, 1,500,000 as 1.5.
export const usdcOf = (units) => Number(units / USDC_UNIT) + Number(units % USDC_UNIT) / 1e6;

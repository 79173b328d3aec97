// Tokens, balances, sale offers, bids, fills and claims: the market half of the name-ledger
// replay. Every function here works on the replay's state `L` (see ledger.js) at height L.h.
import {
  V11_HEIGHT, V12_HEIGHT, V13_HEIGHT, V14_HEIGHT, V15_HEIGHT, V16_HEIGHT, V17_HEIGHT, V20_HEIGHT, V21_HEIGHT,
  V22_HEIGHT, V28_HEIGHT, V29_HEIGHT, epochOf, paidThrough, youngWindow, EPOCH_LENGTH,
} from './rules.js';
import { BASE_UNITS } from '../base/units.js';

export const DEPLOY_FEE = BASE_UNITS;
export const REBATE_BASE = 25_000_000n;
export const TOKEN_FILL_MARKER = 1_000_000;
export const MAX_DURATION_EPOCHS = 168;
export const CLAIM_COOLDOWN_BLOCKS = 15;
export const MAX_LIVE_HOLDS = 3;
export const SCORE = Object.freeze({ fill: 100, cancel: 0, claim: 50 });

const ceilBps = (amount, bps) => (amount * BigInt(bps) + 9_999n) / 10_000n;
const big = (text) => BigInt(text);
export const feeBpsAt = (h) => (h >= V16_HEIGHT ? 150 : h >= V11_HEIGHT ? 100 : 0);

// ---- balances ----

function account(L, ticker, addr) {
  let t = L.balances.get(ticker);
  if (!t) L.balances.set(ticker, (t = new Map()));
  let a = t.get(addr);
  if (!a) t.set(addr, (a = { available: 0n, locked: 0n }));
  return a;
}
const available = (L, ticker, addr) => L.balances.get(ticker)?.get(addr)?.available ?? 0n;

// ---- tokens ----

export function deploy(L, e, r, who, fee) {
  if (L.tokens.has(r.ticker)) return L.out(e, 'TOKEN_TICKER_TAKEN', 'ticker taken (first anchor wins)');
  if (L.h >= V11_HEIGHT && fee < DEPLOY_FEE) return L.out(e, 'TREASURY_FEE_UNPAID', 'deploy fee unpaid');
  const meta = {
    ticker: r.ticker, deployId: e.id, deployer: who, name: r.name, decimals: r.decimals, supply: r.supply,
    minted: '0', mint: r.mint, mintLimit: r.mintLimit, height: L.h,
  };
  for (const k of Object.keys(meta)) if (meta[k] === undefined) delete meta[k];
  L.tokens.set(r.ticker, { minted: 0n, supply: big(r.supply), mintLimit: r.mintLimit === undefined ? null : big(r.mintLimit), meta });
  if (L.h >= V11_HEIGHT) L.feesPaid += fee;
  return L.out(e, 'TOKEN_DEPLOYED');
}

export function mint(L, e, r, who) {
  const tok = L.tokens.get(r.ticker);
  if (!tok) return L.out(e, 'TOKEN_UNKNOWN', 'unknown ticker');
  const left = tok.supply - tok.minted;
  if (left <= 0n) return L.out(e, 'TOKEN_SUPPLY_EXHAUSTED', 'supply exhausted');
  let n;
  if (tok.meta.mint === 'issuer') {
    if (who !== tok.meta.deployer) return L.out(e, 'TOKEN_NOT_ISSUER', 'issuer-only mint');
    if (r.amount === undefined) return L.out(e, 'TOKEN_MINT_AMOUNT_REQUIRED', 'issuer mint requires amount');
    n = min(big(r.amount), left);
  } else {
    n = min(min(r.amount === undefined ? tok.mintLimit : big(r.amount), tok.mintLimit), left);
  }
  tok.minted += n;
  tok.meta.minted = tok.minted.toString();
  account(L, r.ticker, who).available += n;
  return L.out(e, 'TOKEN_MINTED', n.toString(), [move('mint', r.ticker, null, who, n)]);
}

export function transfer(L, e, r, who) {
  if (!L.tokens.has(r.ticker)) return L.out(e, 'TOKEN_UNKNOWN', 'unknown ticker');
  const n = big(r.amount);
  if (available(L, r.ticker, who) < n) return L.out(e, 'TOKEN_BALANCE_LOW', 'insufficient available balance');
  account(L, r.ticker, who).available -= n;
  account(L, r.ticker, r.to).available += n;
  return L.out(e, 'TOKEN_TRANSFERRED', undefined, [move('xfer', r.ticker, who, r.to, n)]);
}

export function tmeta(L, e, r, who) {
  if (L.h < V15_HEIGHT) return L.out(e, 'GATE_NOT_ACTIVE', 'tmeta needs v1.5');
  const tok = L.tokens.get(r.ticker);
  if (!tok) return L.out(e, 'TOKEN_UNKNOWN', 'unknown ticker');
  if (who !== tok.meta.deployer) return L.out(e, 'TOKEN_NOT_ISSUER', 'issuer-only metadata');
  tok.meta.tmeta = r.hash;
  return L.out(e, 'TOKEN_META_SET');
}

const min = (a, b) => (a < b ? a : b);
const move = (leg, ticker, from, to, amount) => ({ leg, ticker, from, to, amount });

// ---- offers and bids: expiry ----

// Offers made before V22 are cut, from V21 on, to 168 epochs after the epoch they were made in.
export function expiryOf(item, h) {
  if (h >= V21_HEIGHT && item.height < V22_HEIGHT)
    return Math.min(item.expiresEpoch, epochOf(item.height) + MAX_DURATION_EPOCHS);
  return item.expiresEpoch;
}
// The first height whose epoch is past the expiry.
const dueHeight = (expiry) => (expiry + 1) * EPOCH_LENGTH;

function expiryCode(L, e, what) {
  const x = e.expiresEpoch;
  if (!Number.isSafeInteger(x)) return ['EXPIRY_UNSAFE', 'expiresEpoch out of safe-integer range'];
  const now = epochOf(L.h);
  if (x < now) return ['EXPIRY_PAST', 'already expired at anchor'];
  if (L.h >= V21_HEIGHT && L.h < V22_HEIGHT && x - now > MAX_DURATION_EPOCHS)
    return ['EXPIRY_TOO_LONG', `v2.1: ${what} duration exceeds the max`];
  return null;
}

// Never due before the height it is filed at: an old offer refiled at V21 whose cut expiry
// ended before V21 is due at V21 itself, where the cut applies.
function fileExpiry(L, kind, item, h = L.h) {
  L.queue.push(Math.max(dueHeight(expiryOf(item, h)), h), { kind, item });
}

// Called by the sweep for each filed offer or bid that has come due at height h.
export function expireDue(L, kind, item, h) {
  if (item.status !== 'open' || h < dueHeight(expiryOf(item, h))) return;
  if (kind === 'offer') release(L, item);
  item.status = 'expired';
}

// Crossing V21: the older offers and bids are filed again with their cut expiry.
export function refileCut(L) {
  for (const o of L.offers.values()) if (o.status === 'open' && o.height < V22_HEIGHT) fileExpiry(L, 'offer', o, V21_HEIGHT);
  for (const b of L.bids.values()) if (b.status === 'open' && b.height < V22_HEIGHT) fileExpiry(L, 'bid', b, V21_HEIGHT);
}

// Without the queues: every open offer and bid checked against height h.
export function expireAll(L, h) {
  for (const o of L.offers.values()) expireDue(L, 'offer', o, h);
  for (const b of L.bids.values()) expireDue(L, 'bid', b, h);
}

// ---- offers: making, releasing, voiding ----

const isName = (give) => give.name !== undefined;
const tokenWanted = (o) => o.want.ticker !== undefined;
const payeeOf = (o) => o.want.payto;

function indexAdd(map, key, id) {
  let s = map.get(key);
  if (!s) map.set(key, (s = new Set()));
  s.add(id);
}

export function offer(L, e, r, who) {
  const h = L.h;
  const wantsToken = r.want.ticker !== undefined;
  if (h < V12_HEIGHT && (wantsToken || r.min !== undefined || r.bid !== undefined))
    return L.out(e, 'GATE_NOT_ACTIVE', 'v1.2 offer shape before activation');
  if (h >= V13_HEIGHT && h < V17_HEIGHT && !wantsToken && r.taker === undefined)
    return L.out(e, 'OFFER_TAKER_REQUIRED', 'v1.3: ZEL-priced offers must be taker-bound (use bid/RFQ)');
  const payto = r.want.payto ?? who;
  if (payto === L.treasury) return L.out(e, 'OFFER_PAYTO_TREASURY', 'payto cannot be the protocol treasury');
  const bad = expiryCode(L, e, 'offer');
  if (bad) return L.out(e, ...bad);
  if (isName(r.give) && h < V11_HEIGHT) return L.out(e, 'GATE_NOT_ACTIVE', 'name offers need v1.1');

  let lock = null;
  if (isName(r.give)) {
    const entry = L.liveName(r.give.name);
    if (!entry || entry.owner !== who) return L.out(e, 'NAME_NOT_OWNER', "you don't own this name");
    if (entry.pending) return L.out(e, 'NAME_PENDING', 'name reservation not yet finalized');
    if (entry.locked) return L.out(e, 'NAME_LOCKED', 'name already locked by another offer');
    if (h >= V13_HEIGHT && !entry.viaFill && h - entry.effHeight <= youngWindow(h))
      return L.out(e, 'NAME_TOO_YOUNG', 'name too young to sell (must out-age the reveal window)');
    if (h >= V15_HEIGHT && paidThrough(entry) < e.expiresEpoch)
      return L.out(e, 'OFFER_LEASE_TOO_SHORT', 'v1.5: lease ends inside the offer window (renew first)');
    entry.locked = true;
  } else {
    if (!L.tokens.has(r.give.ticker)) return L.out(e, 'TOKEN_UNKNOWN', 'unknown ticker');
    lock = big(r.give.amount);
    if (available(L, r.give.ticker, who) < lock) return L.out(e, 'TOKEN_BALANCE_LOW', 'insufficient available balance');
    const a = account(L, r.give.ticker, who);
    a.available -= lock;
    a.locked += lock;
  }
  const o = {
    id: e.id, seller: who, give: { ...r.give }, want: { ...r.want, payto },
    status: 'open', expiresEpoch: e.expiresEpoch, height: h, feeBps: feeBpsAt(h),
  };
  if (r.taker !== undefined) o.taker = r.taker;
  if (r.min !== undefined) Object.assign(o, { min: r.min, paid: '0', delivered: '0', fills: [] });
  if (r.bid !== undefined) {
    o.bid = r.bid;
    L.bids.get(r.bid)?.offers.push(e.id);
  }
  L.offers.set(o.id, o);
  if (lock !== null) L.locks.set(o.id, lock);
  indexAdd(L.bySeller, who, o.id);
  if (isName(r.give)) indexAdd(L.byName, r.give.name, o.id);
  fileExpiry(L, 'offer', o);
  return L.out(e, 'OFFER_CREATED');
}

// An open offer lets go of what it holds: the name is unlocked, the tokens are available again.
function release(L, o) {
  if (isName(o.give)) {
    const entry = L.names.get(o.give.name);
    if (entry && entry.owner === o.seller) entry.locked = false;
    L.byName.get(o.give.name)?.delete(o.id);
  } else {
    const lock = L.locks.get(o.id) ?? 0n;
    const a = account(L, o.give.ticker, o.seller);
    a.locked -= lock;
    a.available += lock;
    L.locks.delete(o.id);
  }
  L.bySeller.get(o.seller)?.delete(o.id);
}

function close(L, o, status) {
  release(L, o);
  o.status = status;
}

const isFclaim = (L, o) => o.claimTxid !== undefined && L.fclaims.has(o.claimTxid);
const holdGrace = (L, o) => (!isFclaim(L, o) && o.claimUntilHeight >= V20_HEIGHT + 40 ? 5 : 0);
const holdLive = (L, o, h) => o.claimedBy !== undefined && h < o.claimUntilHeight + holdGrace(L, o);
const fclaimHoldLive = (L, o, h) => h >= V28_HEIGHT && isFclaim(L, o) && holdLive(L, o, h);

// A name that changes hands other than by sale: its open offers are cancelled, except those an
// fclaim holds. Answers whether any offer still holds the name.
export function voidNameOffers(L, name) {
  const ids = L.byName.get(name);
  if (!ids) return false;
  let held = false;
  // Closing an offer deletes it from `ids` as it is visited, which a Set's iteration allows.
  for (const id of ids) {
    const o = L.offers.get(id);
    if (o.status !== 'open') ids.delete(id);
    else if (fclaimHoldLive(L, o, L.h)) held = true;
    else close(L, o, 'cancelled');
  }
  return held;
}

// The buyer takes the name; from V13 the fill becomes the name's winning record.
function saleTransfer(L, name, buyer, e) {
  const entry = L.names.get(name);
  entry.owner = buyer;
  entry.locked = false;
  delete entry.addr;
  delete entry.profile;
  if (L.h >= V13_HEIGHT) Object.assign(entry, { effHeight: L.h, height: L.h, pos: e.pos, id: e.txid, viaFill: true });
}

// ---- bids ----

export function bid(L, e, r, who) {
  if (L.h < V12_HEIGHT) return L.out(e, 'GATE_NOT_ACTIVE', 'bids need v1.2');
  const bad = expiryCode(L, e, 'bid');
  if (bad) return L.out(e, ...bad);
  const b = { id: e.id, bidder: who, want: { ...r.want }, give: { ...r.give }, status: 'open', expiresEpoch: e.expiresEpoch, height: L.h, offers: [] };
  L.bids.set(b.id, b);
  fileExpiry(L, 'bid', b);
  return L.out(e, 'BID_CREATED');
}

// ---- cancels ----

function cancelOne(L, e, o, who) {
  if (who !== o.seller) return L.out(e, 'OFFER_NOT_SELLER', 'only seller may cancel', undefined, 'cancel');
  if (o.status !== 'open') return L.out(e, 'OFFER_NOT_OPEN', `offer ${o.status}`, undefined, 'cancel');
  if (o.taker !== undefined && o.height >= V28_HEIGHT)
    return L.out(e, 'OFFER_FIRM_QUOTE', 'v2.8: taker-bound offers are firm quotes (uncancellable)', undefined, 'cancel');
  if (L.h >= V14_HEIGHT) return L.deferred.push({ e, kind: 'cancel', offer: o });
  close(L, o, 'cancelled');
  return L.out(e, 'OFFER_CANCELLED', undefined, undefined, 'cancel');
}

export function ocancel(L, e, r, who) {
  if (L.h < V12_HEIGHT) return L.out(e, 'GATE_NOT_ACTIVE', 'ocancel needs v1.2');
  const picked = [];
  for (const id of L.bySeller.get(who) ?? []) {
    const o = L.offers.get(id);
    if (o.status !== 'open' || (o.taker !== undefined && o.height >= V28_HEIGHT)) continue;
    if (r.ticker !== undefined && o.give.ticker !== r.ticker) continue;
    if (r.name !== undefined && o.give.name !== r.name) continue;
    picked.push(o);
  }
  if (L.h >= V14_HEIGHT) return L.deferred.push({ e, kind: 'bulk', offers: picked });
  for (const o of picked) close(L, o, 'cancelled');
  return L.out(e, 'OFFER_BULK_CANCELLED', `${picked.length} cancelled`);
}

// After the block's other events: the cancels that waited for them.
export function runDeferred(L) {
  const list = L.deferred;
  // Most blocks defer nothing: their empty list is kept rather than replaced.
  if (!list.length) return;
  L.deferred = [];
  for (const d of list) {
    if (d.kind === 'bulk') {
      let n = 0;
      for (const o of d.offers) {
        if (o.status !== 'open' || fclaimHoldLive(L, o, L.h)) continue;
        close(L, o, 'cancelled');
        n++;
      }
      L.out(d.e, 'OFFER_BULK_CANCELLED', `${n} cancelled (deferred past same-block fills)`);
    } else if (fclaimHoldLive(L, d.offer, L.h)) {
      L.out(d.e, 'OFFER_CANCEL_HOLD_LIVE', 'v2.8: frozen (fclaim hold live)', undefined, 'cancel');
    } else if (d.offer.status === 'open') {
      close(L, d.offer, 'cancelled');
      L.out(d.e, 'OFFER_CANCELLED', undefined, undefined, 'cancel');
    } else {
      L.out(d.e, 'OFFER_CLOSED_BEFORE_CANCEL', 'superseded by same-block fill (v1.4)', undefined, 'cancel');
    }
  }
}

// ---- attestations: fills, cancels, claims ----

export function attest(L, e) {
  const h = L.h;
  const who = e.attester;
  if (h >= V28_HEIGHT && e.score === SCORE.fill && L.fclaims.has(e.proposalId)) {
    const fc = L.fclaims.get(e.proposalId);
    const o = L.offers.get(fc.offer);
    if (!fc.granted || !o || o.claimTxid !== e.proposalId)
      return L.out(e, 'FILL_FCLAIM_NOT_CURRENT', 'fclaim not current (denied or superseded): no delivery, denied-fclaim fill', undefined, 'fill');
    return fill(L, e, o, who, false);
  }
  const o = L.offers.get(e.proposalId);
  if (!o) {
    const b = L.bids.get(e.proposalId);
    if (!b || e.score !== SCORE.cancel) return undefined;
    if (who !== b.bidder) return L.out(e, 'BID_NOT_BIDDER', 'only bidder may cancel', undefined, 'bidcancel');
    if (b.status !== 'open') return L.out(e, 'BID_NOT_OPEN', `bid ${b.status}`, undefined, 'bidcancel');
    b.status = 'cancelled';
    return L.out(e, 'BID_CANCELLED', undefined, undefined, 'bidcancel');
  }
  if (e.score === SCORE.cancel) return cancelOne(L, e, o, who);
  if (e.score === SCORE.fill) return fill(L, e, o, who, true);
  if (e.score === SCORE.claim && h >= V17_HEIGHT) return oldClaim(L, e, o, who);
  return undefined;
}

function fill(L, e, o, buyer, direct) {
  const out = (code, note, moves) => L.out(e, code, note, moves, 'fill');
  if (o.status !== 'open') return out('OFFER_NOT_OPEN', `offer ${o.status}`);
  if (o.taker !== undefined && o.taker !== buyer) return out('FILL_NOT_TAKER', 'taker-bound offer');
  if (tokenWanted(o)) return tokenFill(L, e, o, buyer, out);
  if (o.taker === undefined && L.h >= V13_HEIGHT) {
    if (L.h < V17_HEIGHT) return out('FILL_OPEN_LANE_CLOSED', 'v1.3: open ZEL-quoted fills disabled (offer must be taker-bound)');
    if (L.h >= V28_HEIGHT && direct && isFclaim(L, o)) return out('FILL_WRONG_TARGET', 'v2.8: fill the fclaim txid, not the offer');
    if (o.claimedBy !== buyer || !holdLive(L, o, L.h))
      return out('FILL_NO_LIVE_CLAIM', 'v1.7: open offer — claim it first (no live claim by you)');
  }
  return o.min !== undefined && !isName(o.give) ? partialFill(L, e, o, buyer, out) : plainFill(L, e, o, buyer, out);
}

const DIGITS = /^[0-9]+$/;
const paidBy = (L, e, addr) => {
  const v = e.paidTo?.[addr];
  return typeof v === 'string' && DIGITS.test(v) ? BigInt(v) : 0n;
};

// What the offer gives goes to the buyer; the moves of a token give.
function deliver(L, e, o, buyer) {
  if (isName(o.give)) {
    L.byName.get(o.give.name)?.delete(o.id);
    saleTransfer(L, o.give.name, buyer, e);
    return [];
  }
  const n = L.locks.get(o.id);
  account(L, o.give.ticker, o.seller).locked -= n;
  account(L, o.give.ticker, buyer).available += n;
  L.locks.delete(o.id);
  return [move('fill', o.give.ticker, o.seller, buyer, n)];
}

function finish(L, e, o, buyer, doneOnlyForBidder) {
  L.bySeller.get(o.seller)?.delete(o.id);
  o.status = 'filled';
  o.fill = e.txid;
  const b = o.bid !== undefined ? L.bids.get(o.bid) : undefined;
  if (b && (!doneOnlyForBidder || b.bidder === buyer)) b.status = 'done';
}

function tokenFill(L, e, o, buyer, out) {
  if (e.confidence !== TOKEN_FILL_MARKER) return out('FILL_NO_TOKEN_MARKER', 'token fill requires confidence marker');
  const t = o.want.ticker;
  if (!L.tokens.has(t)) return out('TOKEN_UNKNOWN', 'want ticker does not exist');
  const amount = big(o.want.amount);
  const fee = ceilBps(amount, o.feeBps);
  if (available(L, t, buyer) < amount + fee) return out('TOKEN_BALANCE_LOW', 'insufficient want-token balance');
  if (isName(o.give) && !L.names.has(o.give.name)) return out('INVARIANT_BROKEN', 'name vanished (consensus violation)');
  if (!isName(o.give) && !L.locks.has(o.id)) return out('INVARIANT_BROKEN', 'offer lock missing');
  account(L, t, buyer).available -= amount + fee;
  account(L, t, payeeOf(o)).available += amount;
  account(L, t, L.treasury).available += fee;
  const moves = [move('sale', t, buyer, payeeOf(o), amount), move('fee', t, buyer, L.treasury, fee), ...deliver(L, e, o, buyer)];
  finish(L, e, o, buyer, true);
  return out('FILL_APPLIED', undefined, moves);
}

const rebateDue = (o) =>
  o.height >= V16_HEIGHT && ((o.taker !== undefined && o.bid !== undefined) || (o.height >= V17_HEIGHT && o.taker === undefined));

function plainFill(L, e, o, buyer, out) {
  const value = big(o.want.value);
  const fee = ceilBps(value, o.feeBps);
  const due = new Map([[payeeOf(o), value]]);
  const add = (addr, n) => due.set(addr, (due.get(addr) ?? 0n) + n);
  add(L.treasury, fee);
  const rebate = rebateDue(o);
  if (rebate) add(o.seller, REBATE_BASE + ceilBps(value, 50));
  for (const [addr, n] of due) {
    if (paidBy(L, e, addr) >= n) continue;
    if (addr === L.treasury) return out('TREASURY_FEE_UNPAID', 'protocol fee unpaid');
    if (addr === o.seller && rebate) return out('FILL_REBATE_UNPAID', 'maker rebate unpaid (v1.6)');
    return out('FILL_UNDERPAID', 'payment below want.value');
  }
  if (!isName(o.give) && !L.locks.has(o.id)) return out('INVARIANT_BROKEN', 'offer lock missing');
  if (isName(o.give) && !L.names.has(o.give.name)) return out('INVARIANT_BROKEN', 'name vanished (consensus violation)');
  const moves = deliver(L, e, o, buyer);
  L.feesPaid += fee;
  finish(L, e, o, buyer, false);
  return out('FILL_APPLIED', undefined, moves);
}

function partialFill(L, e, o, buyer, out) {
  const value = big(o.want.value);
  const before = big(o.paid);
  const remaining = value - before;
  let pay = paidBy(L, e, payeeOf(o));
  if (pay < min(remaining, big(o.min))) return out('FILL_BELOW_MIN', 'payment below offer min');
  pay = min(pay, remaining);
  const fee = ceilBps(pay, o.feeBps);
  if (paidBy(L, e, L.treasury) < fee) return out('TREASURY_FEE_UNPAID', 'protocol fee unpaid');
  const total = before + pay;
  const all = (big(o.give.amount) * total) / value;
  const got = all - big(o.delivered);
  if (got <= 0n) return out('FILL_ZERO_DELIVERY', 'fill too small to deliver any tokens');
  const lock = L.locks.get(o.id);
  if (lock === undefined || lock < got) return out('INVARIANT_BROKEN', 'offer lock missing');
  account(L, o.give.ticker, o.seller).locked -= got;
  account(L, o.give.ticker, buyer).available += got;
  L.locks.set(o.id, lock - got);
  o.fills.push({ buyer, txid: e.txid, height: L.h, paid: pay.toString(), fee: fee.toString(), got: got.toString() });
  o.paid = total.toString();
  o.delivered = all.toString();
  L.feesPaid += fee;
  if (total === value) {
    const rest = L.locks.get(o.id);
    if (rest > 0n) {
      const a = account(L, o.give.ticker, o.seller);
      a.locked -= rest;
      a.available += rest;
    }
    L.locks.delete(o.id);
    finish(L, e, o, buyer, false);
  }
  return out('FILL_PARTIAL', `partial ${o.paid}/${o.want.value}`, [move('fill', o.give.ticker, o.seller, buyer, got)]);
}

// ---- claims ----

function liveHolds(L, who, h) {
  let n = 0;
  const ids = L.holds.get(who);
  if (!ids) return 0;
  for (const id of ids) {
    const o = L.offers.get(id);
    // A hold that has ended never comes back; a new one is indexed again.
    if (o.claimedBy !== who || !holdLive(L, o, h)) {
      ids.delete(id);
      continue;
    }
    if (h >= V29_HEIGHT && o.status !== 'open') continue;
    n++;
  }
  return n;
}

// The checks shared by both claim forms, from "hold live" on.
function holdCode(L, o, who) {
  const h = L.h;
  if (holdLive(L, o, h)) return ['CLAIM_HOLD_LIVE', 'offer already claimed (hold live)'];
  if (o.claimedBy === who && h < o.claimUntilHeight + holdGrace(L, o) + CLAIM_COOLDOWN_BLOCKS)
    return ['CLAIM_COOLDOWN', 'claim cooldown (you just held this offer)'];
  if (liveHolds(L, who, h) >= MAX_LIVE_HOLDS) return ['CAP_LIVE_HOLDS', `max ${MAX_LIVE_HOLDS} live claims per address`];
  return null;
}

function grant(L, o, who, until, txid) {
  Object.assign(o, { claimedBy: who, claimUntilHeight: until, claimTxid: txid });
  indexAdd(L.holds, who, o.id);
}

export function fclaim(L, e, r, who) {
  const h = L.h;
  if (h < V28_HEIGHT) return L.out(e, 'GATE_NOT_ACTIVE', 'fclaim needs v2.8');
  const x = e.expiresEpoch;
  const fc = { offer: r.offer, proposer: who, expiresEpoch: x, height: h, granted: false };
  L.fclaims.set(e.id, fc);
  const o = L.offers.get(r.offer);
  const now = epochOf(h);
  const code = !Number.isSafeInteger(x) ? ['EXPIRY_UNSAFE', 'expiresEpoch out of safe-integer range']
    : !o ? ['OFFER_UNKNOWN', 'unknown offer']
    : o.status !== 'open' ? ['OFFER_NOT_OPEN', `offer ${o.status}`]
    : o.taker !== undefined ? ['CLAIM_TAKER_BOUND', 'taker-bound offer needs no claim']
    : tokenWanted(o) ? ['CLAIM_TOKEN_PRICED', 'claims are for ZEL-priced offers']
    : x > expiryOf(o, h) ? ['CLAIM_OUTLIVES_OFFER', 'hold would outlive the offer expiry']
    : x - now > 2 ? ['CLAIM_TOO_FAR_AHEAD', 'hold too far ahead (anti-squat)']
    : x < now ? ['EXPIRY_PAST', 'expiry already in the past']
    : holdCode(L, o, who);
  if (code) return L.out(e, ...code);
  grant(L, o, who, dueHeight(x), e.id);
  fc.granted = true;
  return L.out(e, 'CLAIM_GRANTED');
}

function oldClaim(L, e, o, who) {
  const out = (code, note) => L.out(e, code, note, undefined, 'claim');
  const h = L.h;
  if (h >= V28_HEIGHT) return out('CLAIM_LEGACY_SUNSET', 'v2.8: claims are fclaim proposals now');
  if (o.status !== 'open') return out('OFFER_NOT_OPEN', `offer ${o.status}`);
  if (o.taker !== undefined) return out('CLAIM_TAKER_BOUND', 'taker-bound offer needs no claim');
  if (tokenWanted(o)) return out('CLAIM_TOKEN_PRICED', 'claims are for ZEL-priced offers (token offers are no-op-safe)');
  const code = holdCode(L, o, who);
  if (code) return out(...code);
  grant(L, o, who, h + (h >= V20_HEIGHT ? 40 : 15), e.txid);
  return out('CLAIM_GRANTED');
}

// ---- output ----

const text = (n) => n.toString();

// A deep copy of plain data (objects, arrays, texts, numbers, BigInts), cheaper than
// structuredClone for the many small offers of a long history.
function copy(v) {
  if (v === null || typeof v !== 'object') return v;
  if (Array.isArray(v)) return v.map(copy);
  const out = {};
  for (const k in v) if (Object.hasOwn(v, k)) out[k] = copy(v[k]);
  return out;
}

// `kept`: the state goes on being advanced, so offers and bids are given as copies; a state
// thrown away after gives its own.
export function marketOutput(L, sorted, kept = true) {
  const out = kept ? copy : (v) => v;
  const tokens = {};
  for (const t of sorted(L.tokens.keys())) {
    const tok = L.tokens.get(t);
    tokens[t] = { ...tok.meta, minted: text(tok.minted) };
  }
  const balances = {};
  for (const t of sorted(L.balances.keys())) {
    const per = {};
    const m = L.balances.get(t);
    for (const a of sorted(m.keys())) {
      const b = m.get(a);
      if (b.available !== 0n || b.locked !== 0n) per[a] = { available: text(b.available), locked: text(b.locked) };
    }
    if (Object.keys(per).length) balances[t] = per;
  }
  const offers = {};
  for (const id of sorted(L.offers.keys())) offers[id] = out(L.offers.get(id));
  const bids = {};
  for (const id of sorted(L.bids.keys())) bids[id] = out(L.bids.get(id));
  const fclaims = {};
  for (const id of sorted(L.fclaims.keys())) {
    const f = L.fclaims.get(id);
    if (f.granted) fclaims[id] = { offer: f.offer, proposer: f.proposer, expiresEpoch: f.expiresEpoch, height: f.height };
  }
  return { tokens, balances, offers, bids, fclaims };
}

// The buying module: trades USDC held by the person's key on Ethereum for ZEL on the market.
// The same secp256k1 key is the buyer's Ethereum account; it signs the order, the USDC permit
// and the proof of the ZEL address the maker pays. Network, clock, timers, randomness and
// storage are injected; every amount is a BigInt of the token's smallest unit.
import { privateKeyToAccount } from 'viem/accounts';
import { to0x } from '../net/base/bytes.js';
import { classicSigner } from '../net/chain/signatures.js';
import { prove } from '../net/wallet/asks.js';
import { nodeApi } from '../net/node/api.js';
import { defaultStorage } from '../net/node/client.js';
import { defaultNetwork } from '../net/base/settings.js';
import { MarketError, MARKET_NAMESPACE, objectSigner, marketAnswer } from './market.js';
import { keptOffers, usableOffers, usdcOf, USDC_UNIT } from './offers.js';
import { maxOf, minOf, zelOf } from '../net/base/units.js';
import { ethRpc, SETTLEMENT_ABI, USDC_ABI } from './eth.js';
import {
  asTexts,
  headerBits,
  maxTargetOf,
  orderHash,
  orderMessage,
  orderObject,
  orderTypedData,
  permitTypedData,
  PERMIT_LIFE_S,
  zelScriptHash,
} from './order.js';
import { NetError } from '../net/base/errors.js';

export const TRADE_KEY = 'quorvel.buy.trade';
const PAGE = 100;
const PAGES = 3;
const TRIES = 3;
const ZERO32 = '0x' + '0'.repeat(64);
// Past the permit's deadline (and this much clock slack) nobody can lock the order's USDC.
const DEADLINE_SLACK_S = 120;

const STEP = {
  find: 'Finding the best offer…',
  signOrder: 'Sign in your wallet (1 of 2): the order',
  signPermit: 'Sign in your wallet (2 of 2): the USDC it may lock',
  send: 'Sending the order to the market…',
  wait: 'Waiting for a market maker…',
  lock: 'The maker is locking your USDC on Ethereum…',
};

const fail = (code) => new NetError(code);

function memoryStorage() {
  const m = new Map();
  return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k) };
}

// A maker's reason for turning an order down is outside text that ends up in a sentence:
// one short line of it.
function reasonOf(answer) {
  const text = (v) => (typeof v === 'string' || typeof v === 'number' ? String(v) : null);
  const raw = text(answer.error) ?? text(answer.error?.code) ?? text(answer.code) ?? '';
  return raw.replace(/[\u0000-\u001f\u007f]+/g, ' ').trim().slice(0, 200) || 'DECLINED';
}

// The market as the network's settings give it, or MARKET_NOT_SET when a part is missing.
function settingsOf(network) {
  const m = network.market;
  if (!m?.settlement || !m?.usdc || !m?.nodes?.length || !m?.ethereum?.length || !network.firstBlockHash) throw fail('MARKET_NOT_SET');
  return { market: m, firstBlockHash: network.firstBlockHash };
}

// The first market node that answers below 500, marked `unsure` when a node before it gave no
// answer (a lost connection, a time limit, a 5xx) and so may have taken the request.
async function marketRequest(fetchFn, m, path, init = {}) {
  let last = null;
  let unsure = false;
  for (const base of m.nodes) {
    try {
      const r = await marketAnswer(fetchFn, String(base).replace(/\/$/, '') + path, init);
      if (r.status >= 500) {
        last = new MarketError(`PEXA_${r.status}`, r.status);
        unsure = true;
        continue;
      }
      return { ...r, unsure };
    } catch (e) {
      last = e;
      unsure = true;
    }
  }
  throw last ?? new MarketError('PEXA_UNREACHABLE');
}

async function readOffers(fetchFn, m) {
  const all = [];
  for (let page = 0; page < PAGES; page++) {
    const query = `namespace=${encodeURIComponent(MARKET_NAMESPACE)}&objectType=offer&limit=${PAGE}&offset=${page * PAGE}`;
    const j = (await marketRequest(fetchFn, m, `/v1/objects?${query}`)).json;
    // A node that answers more than it was asked for still gives at most 300 offers.
    const objects = Array.isArray(j.objects) ? j.objects.slice(0, PAGE) : [];
    all.push(...objects);
    if (objects.length < PAGE) break;
  }
  return all;
}

const largest = (uses) => uses.reduce((most, u) => maxOf(most, u.terms.maxTradeUsdc), 0n);

const balanceOf = (rpc, m, address) => rpc.read(m.usdc, USDC_ABI, 'balanceOf', [address]);
const lockedFor = async (rpc, m, zelAddress) =>
  (await rpc.read(m.settlement, SETTLEMENT_ABI, 'openLockForZelAddress', [zelScriptHash(zelAddress)])).toLowerCase() !== ZERO32;
const usdcLocked = (rpc, m, authHash) => rpc.read(m.settlement, SETTLEMENT_ABI, 'usdcLocked', [authHash]);
// A failed read is a lock not seen yet.
async function lockedNow(rpc, m, authHash) {
  try {
    return await usdcLocked(rpc, m, authHash);
  } catch {
    return false;
  }
}

// What the window is told of an order sent: its hashes, maker, amounts and signed terms.
const outcome = ({ authHash, object, use, at, message }, status) => ({
  authHash,
  pexaHash: object.objectHash,
  maker: use.maker,
  zel: use.zel.toString(),
  total: use.total.toString(),
  at,
  auth: asTexts(message),
  status,
});

// The USDC's name, version and the owner's permit nonce, as its permits are signed with them.
const tokenOf = async (rpc, m, owner) => ({
  name: await rpc.read(m.usdc, USDC_ABI, 'name'),
  version: await rpc.read(m.usdc, USDC_ABI, 'version'),
  nonce: await rpc.read(m.usdc, USDC_ABI, 'nonces', [owner]),
});

// The permit for the USDC an order may lock, from the order's own instant, so that it outlives
// the order's start by exactly its life.
async function signPermit(account, rpc, m, token, value, at) {
  const permitDeadline = Math.floor(at / 1000) + PERMIT_LIFE_S;
  const permitSignature = await account.signTypedData(
    permitTypedData({
      ...token,
      usdc: m.usdc,
      chainId: rpc.chainId,
      owner: account.address,
      spender: m.settlement,
      value,
      deadline: BigInt(permitDeadline),
    }),
  );
  return { permitSignature, permitDeadline };
}

const ethAddress = (key) => privateKeyToAccount(key).address;

export function makeBuy(opts = {}) {
  const fetchFn = opts.fetch ?? ((...a) => globalThis.fetch(...a));
  const now = opts.now ?? (() => Date.now());
  const sleep = opts.sleep ?? ((ms) => new Promise((r) => setTimeout(r, ms)));
  const randomBytes = opts.randomBytes ?? ((n) => globalThis.crypto.getRandomValues(new Uint8Array(n)));
  const storage = (opts.storage === undefined ? defaultStorage() : opts.storage) ?? memoryStorage();
  const timing = { answerMs: 45_000, answerEveryMs: 1_500, lockTries: 60, lockEveryMs: 2_000, ...opts.timing };
  const nowS = () => Math.floor(now() / 1000);

  const settings = () => settingsOf(opts.network ?? defaultNetwork);

  const rpcOf = (m) => ethRpc(m.ethereum, { fetch: fetchFn });

  async function kept(s, without) {
    return keptOffers(await readOffers(fetchFn, s.market), { market: s.market, firstBlockHash: s.firstBlockHash, now: now(), without });
  }

  // ---- the trade kept in storage ----

  function loadTrade(address) {
    try {
      const t = JSON.parse(storage.getItem(TRADE_KEY) ?? 'null');
      return t && t.address === address ? t : null;
    } catch {
      return null;
    }
  }
  const saveTrade = (t) => storage.setItem(TRADE_KEY, JSON.stringify(t));
  const clearTrade = () => storage.removeItem(TRADE_KEY);

  // Orders signed earlier that a maker may still lock: "busy" until one is locked or every
  // permit has lapsed, so no second order is signed for the same USDC. One locked that no call
  // has answered as bought yet (the page went away while it was out) is answered now: its USDC
  // is gone from the account, so it must come before the "nothing" of an empty account.
  async function resumed(rpc, m, address, have) {
    const t = loadTrade(address);
    const signed = (Array.isArray(t?.orders) ? t.orders : []).filter((o) => o.stage === 'signed');
    if (!signed.length) {
      // Stopped before an order was complete: nothing left this machine.
      if (t) clearTrade();
      return null;
    }
    let open = false;
    for (const o of signed) {
      let locked;
      try {
        locked = await usdcLocked(rpc, m, o.authHash);
      } catch {
        return { state: 'busy' };
      }
      if (locked) {
        // The lock itself now answers "busy" until the maker has settled.
        clearTrade();
        return o.told ? null : boughtEarlier(o, have);
      }
      if (nowS() <= o.permitDeadline + DEADLINE_SLACK_S) open = true;
    }
    if (open) return { state: 'busy' };
    clearTrade();
    return null;
  }

  // A kept order found locked: what its trade would have answered, from the amounts kept
  // with it (none kept: no ZEL counted rather than a guess).
  function boughtEarlier(o, have) {
    const zelUnits = /^\d+$/.test(o.zel ?? '') ? BigInt(o.zel) : 0n;
    const trade = { authHash: o.authHash, pexaHash: o.pexaHash, maker: o.maker, zel: zelUnits.toString(), total: String(o.total ?? '0'), status: 'locked', resumed: true };
    return { state: 'bought', zel: zelOf(zelUnits), left: usdcOf(have), zelUnits, leftUnits: have, trade };
  }

  // ---- one trade ----

  async function waitForAnswer(s, authHash, maker) {
    const end = now() + timing.answerMs;
    for (;;) {
      try {
        const j = (await marketRequest(fetchFn, s.market, `/v1/objects/${authHash}/references`)).json;
        for (const o of Array.isArray(j.inbound) ? j.inbound : []) {
          if (o?.objectType === 'response' && (await objectSigner(o)) === maker) return o.payload ?? {};
        }
      } catch {
        // a market node that fails now may answer on the next round
      }
      if (now() + timing.answerEveryMs > end) return null;
      await sleep(timing.answerEveryMs);
    }
  }

  async function trade({ s: settingsNow, rpc, node, key, account, zelAddress, spend, step }) {
    const { market: m, firstBlockHash } = settingsNow;
    await rpc.request('eth_chainId');
    if ((await balanceOf(rpc, m, account.address)) < spend) throw fail('NOT_ENOUGH_USDC');
    const api = nodeApi(node, { fetch: fetchFn });
    const zelMaxTarget = maxTargetOf(headerBits(await api.header(await api.tip())));

    const tried = new Set();
    let declined = null;
    // Every order of this trade that a maker may still lock, kept before anything is signed.
    const orders = [];
    const keep = () => (orders.length ? saveTrade({ address: account.address, at: now(), orders }) : clearTrade());
    const drop = (authHash) => {
      orders.splice(orders.findIndex((o) => o.authHash === authHash), 1);
      keep();
    };
    // Orders no maker answered in time: one may still be locked while the next is tried.
    const unanswered = [];
    const lateLock = async () => {
      for (const sent of unanswered) if (await lockedNow(rpc, m, sent.authHash)) return sent;
      return null;
    };
    // Every permit of one trade carries the same token nonce, so at most one of its orders can
    // ever lock the USDC.
    let token = null;
    for (let attempt = 0; attempt < TRIES; attempt++) {
      const late = await lateLock();
      if (late) {
        clearTrade();
        return outcome(late, 'locked');
      }
      step(STEP.find);
      const use = usableOffers(await kept(settingsNow, tried), spend)[0];
      if (!use) break;
      tried.add(use.maker);

      const total = await rpc.read(m.settlement, SETTLEMENT_ABI, 'totalLocked');
      const most = await rpc.read(m.settlement, SETTLEMENT_ABI, 'maxTotalLocked');
      if (total + use.total > most) throw fail('MARKET_FULL');

      const at = now();
      const message = orderMessage({
        buyer: account.address,
        use,
        zelAddress,
        firstBlockHash,
        market: m,
        zelMaxTarget,
        nowS: Math.floor(at / 1000),
        nonce: to0x(randomBytes(32)),
      });
      const typed = orderTypedData(message, m.settlement, rpc.chainId);
      const authHash = orderHash(message, m.settlement, rpc.chainId);
      const order = { authHash, maker: use.maker, stage: 'signing', zel: use.zel.toString(), total: use.total.toString() };
      orders.push(order);
      keep();
      step(STEP.signOrder);
      const orderSignature = await account.signTypedData(typed);

      token ??= await tokenOf(rpc, m, account.address);
      step(STEP.signPermit);
      const { permitSignature, permitDeadline } = await signPermit(account, rpc, m, token, use.total, at);
      const object = orderObject({
        typed,
        orderSignature,
        signer: account.address,
        proof: prove(key, authHash),
        permitSignature,
        permitDeadline,
        createdAt: now(),
      });
      Object.assign(order, { stage: 'signed', pexaHash: object.objectHash, permitDeadline });
      keep();

      step(STEP.send);
      const r = await marketRequest(fetchFn, m, '/v1/objects', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify(object),
      });
      const j = r.json;
      if (j.ok !== true) {
        // Another node may have taken it, and a maker may still lock it: kept, to be asked about.
        if (!r.unsure) drop(authHash);
        throw fail(typeof j.error?.code === 'string' ? j.error.code : `PEXA_${r.status}`);
      }

      step(STEP.wait);
      const sent = { authHash, object, use, at, message };
      const answer = await waitForAnswer(settingsNow, authHash, use.maker);
      if (!answer) {
        unanswered.push(sent);
        continue;
      }
      if (answer.accepted !== true) {
        drop(authHash);
        declined = reasonOf(answer);
        continue;
      }

      step(STEP.lock);
      let status = 'waiting';
      for (let i = 0; i < timing.lockTries; i++) {
        if (i > 0) await sleep(timing.lockEveryMs);
        if (await lockedNow(rpc, m, authHash)) {
          status = 'locked';
          break;
        }
      }
      if (status === 'locked') clearTrade();
      else {
        // Answered as bought now: a lock of any of its orders found later (one nonce: at most
        // one can lock) is not a second purchase to tell of.
        for (const o of orders) o.told = true;
        keep();
      }
      return outcome(sent, status);
    }
    const late = await lateLock();
    if (late) {
      clearTrade();
      return outcome(late, 'locked');
    }
    if (declined !== null) throw new NetError('MAKER_DECLINED', `MAKER_DECLINED: ${declined}`, declined);
    throw fail(tried.size ? 'NO_MAKER_ANSWERED' : 'NO_OFFER');
  }

  // ---- the six operations ----

  async function held(key) {
    const { market: m } = settings();
    return usdcOf(await balanceOf(rpcOf(m), m, ethAddress(key)));
  }

  async function market() {
    try {
      const s = settings();
      const offers = await kept(s, new Set());
      const best = usableOffers(offers, 5n * USDC_UNIT)[0];
      return {
        price: best ? usdcOf(best.cost) / zelOf(best.zel) : null,
        most: usdcOf(largest(usableOffers(offers, 2n * USDC_UNIT))),
      };
    } catch {
      return { price: null, most: 0 };
    }
  }

  async function busy(key) {
    const { market: m } = settings();
    return lockedFor(rpcOf(m), m, classicSigner(key).address);
  }

  async function buy(node, key, onStep = () => {}) {
    const s = settings();
    const m = s.market;
    const account = privateKeyToAccount(key);
    const zelAddress = classicSigner(key).address;
    const rpc = rpcOf(m);
    const have = await balanceOf(rpc, m, account.address);
    const waiting = await resumed(rpc, m, account.address, have);
    if (waiting) return waiting;
    if (have < USDC_UNIT) return { state: 'nothing' };
    if (await lockedFor(rpc, m, zelAddress)) return { state: 'busy' };
    let most;
    try {
      most = largest(usableOffers(await kept(s, new Set()), 2n * USDC_UNIT));
    } catch {
      throw fail('MARKET_UNREACHABLE');
    }
    if (most === 0n) throw fail('NO_OFFER');
    const spend = minOf(have, most);
    const step = (text) => onStep(text.startsWith('Sign in your wallet') ? 'Placing the order…' : text);
    const t = await trade({ s, rpc, node, key, account, zelAddress, spend, step });
    const zelUnits = BigInt(t.zel);
    const leftUnits = have - BigInt(t.total);
    return { state: 'bought', zel: zelOf(zelUnits), left: usdcOf(leftUnits), zelUnits, leftUnits, trade: t };
  }

  return { ethAddress, held, market, busy, buy, why };
}

const WHY = {
  NOT_ENOUGH_USDC: "That wallet doesn't hold enough USDC on Ethereum.",
  NO_OFFER: 'Nobody is selling ZEL right now. Try again later.',
  NO_MAKER_ANSWERED: 'No market maker answered. Try again in a little while.',
  MARKET_UNREACHABLE: "Couldn't reach the market that lists the offers. Nothing was traded; try again in a little while.",
  MARKET_FULL: 'The market is full for the moment. Try again in a little while.',
};

// A coded error is read by its code (a maker's reason is its detail); anything else, such as a
// wallet's own error, by its text.
export function why(error) {
  const msg = String(error?.message ?? error ?? '');
  const code = typeof error?.code === 'string' ? error.code : msg;
  if (Object.hasOwn(WHY, code)) return WHY[code];
  if (code.startsWith('MAKER_DECLINED')) {
    const reason =
      code === 'MAKER_DECLINED' && typeof error.detail === 'string'
        ? error.detail.trimStart()
        : msg.slice('MAKER_DECLINED'.length).replace(/^:/, '').trimStart();
    if (reason.includes('NOT_ENOUGH_ZEL')) return 'The market maker has run out of ZEL to sell for the moment. Nothing was traded.';
    if (reason.includes('PAUSED')) return 'The market maker is paused for the moment. Nothing was traded.';
    if (/BUSY|RATE|TOO_MANY/.test(reason)) return 'The market maker is busy. Nothing was traded.';
    return `The market maker turned the order down (${reason}). Nothing was traded.`;
  }
  if (/rejected|denied/i.test(msg)) return "The wallet didn't sign.";
  return msg;
}

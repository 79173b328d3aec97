// The buying module's operations against four fake market nodes with test makers, four fake
// Ethereum endpoints and a fake node's tip: the trade loop and its outcomes, the market and
// RPC fallbacks, the kept trade that keeps a second order from being signed, and `why`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { hashTypedData } from 'viem';
import { privateKeyToAccount } from 'viem/accounts';
import { toHex } from '../../net/base/bytes.js';
import { classicSigner } from '../../net/chain/signatures.js';
import { profiles } from '../../net/base/settings.js';
import { makeBuy, why, TRADE_KEY } from '../buy.js';
import { NetError } from '../../net/base/errors.js';

const WHY_NO_OFFER = 'Nobody is selling ZEL right now. Try again later.';
import { maxTargetOf } from '../order.js';
import { finalizeObject } from '../market.js';
import { fakeMarket } from './fakes/market.mjs';
import { fakeEthereum } from './fakes/ethereum.mjs';
import { testMaker } from './fakes/maker.mjs';

const FIRST = '0x' + '77'.repeat(32);
const KEY = '0x' + '4c'.repeat(32);
const buyer = privateKeyToAccount(KEY).address;
const zelAddress = classicSigner(KEY).address;
const makerKeys = ['0x' + 'a1'.repeat(32), '0x' + 'a2'.repeat(32), '0x' + 'a3'.repeat(32)];

// A node's tip and its header, with the test network's bits.
async function fakeNode(t) {
  const header = new Uint8Array(84);
  new DataView(header.buffer).setUint32(76, 0x207fffff, true);
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    if (req.url === '/tip') return res.end('{"height":5}');
    if (req.url === '/block/height/5') return res.end(JSON.stringify({ header: toHex(header) }));
    res.writeHead(404).end();
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  t.after(() => server.close());
  return `http://127.0.0.1:${server.address().port}`;
}

function recordingStorage() {
  const m = new Map();
  const written = [];
  return {
    written,
    map: m,
    getItem: (k) => m.get(k) ?? null,
    setItem: (k, v) => {
      written.push(String(v));
      m.set(k, String(v));
    },
    removeItem: (k) => m.delete(k),
  };
}

async function setup(t, { makers = [{}], usdc = 25_000_000n, clock, answerMs = 3000, fetch: fetchFn } = {}) {
  const settlement = profiles.test.market.settlement;
  const token = profiles.test.market.usdc;
  const market = await fakeMarket(t);
  const eth = await fakeEthereum(t, { market: { settlement, usdc: token } });
  eth.fund(buyer, usdc);
  const network = { ...profiles.test, firstBlockHash: FIRST, market: { nodes: market.urls, ethereum: eth.urls, settlement, usdc: token } };
  const now = clock ? () => clock.ms : () => Date.now();
  const list = [];
  for (const [i, m] of makers.entries()) {
    const maker = testMaker({ key: makerKeys[i], market, eth, settings: network.market, firstBlockHash: FIRST, now, ...m });
    await maker.offer(m.terms);
    list.push(maker);
  }
  const storage = recordingStorage();
  const sleeps = [];
  const buy = makeBuy({
    network,
    storage,
    fetch: fetchFn,
    now,
    sleep: async (ms) => {
      sleeps.push(ms);
      if (clock) clock.ms += ms;
      await new Promise((r) => setTimeout(r, 5));
    },
    // Room for a loaded machine: a lock is seen as soon as it is there.
    timing: { answerMs, answerEveryMs: 50, lockTries: 100, lockEveryMs: 50 },
  });
  return { market, eth, network, makers: list, storage, buy, node: await fakeNode(t), sleeps };
}

test('why: a sentence for each error', () => {
  const table = [
    ['NOT_ENOUGH_USDC', "That wallet doesn't hold enough USDC on Ethereum."],
    ['NO_OFFER', 'Nobody is selling ZEL right now. Try again later.'],
    ['NO_MAKER_ANSWERED', 'No market maker answered. Try again in a little while.'],
    ['MARKET_UNREACHABLE', "Couldn't reach the market that lists the offers. Nothing was traded; try again in a little while."],
    ['MARKET_FULL', 'The market is full for the moment. Try again in a little while.'],
    ['MAKER_DECLINED: NOT_ENOUGH_ZEL', 'The market maker has run out of ZEL to sell for the moment. Nothing was traded.'],
    ['MAKER_DECLINED:MAKER_PAUSED', 'The market maker is paused for the moment. Nothing was traded.'],
    ['MAKER_DECLINED: BUSY', 'The market maker is busy. Nothing was traded.'],
    ['MAKER_DECLINED: RATE_LIMITED', 'The market maker is busy. Nothing was traded.'],
    ['MAKER_DECLINED: TOO_MANY_ORDERS', 'The market maker is busy. Nothing was traded.'],
    ['MAKER_DECLINED:   PRICE_MOVED', 'The market maker turned the order down (PRICE_MOVED). Nothing was traded.'],
    ['User Rejected the request', "The wallet didn't sign."],
    ['access DENIED', "The wallet didn't sign."],
    ['PEXA_503', 'PEXA_503'],
  ];
  for (const [message, sentence] of table) assert.equal(why(new Error(message)), sentence, message);
  // The module's own errors are read by their code, whatever their text says.
  assert.equal(why(new NetError('NO_OFFER', 'no offers in the list')), WHY_NO_OFFER);
  assert.equal(why(new NetError('MAKER_DECLINED', 'declined', 'MAKER_PAUSED')), 'The market maker is paused for the moment. Nothing was traded.');
  assert.equal(why(new NetError('PEXA_503', 'The market node answered 503.')), 'The market node answered 503.');
  assert.equal(why('ETH_RPC_UNREACHABLE'), 'ETH_RPC_UNREACHABLE');
});

test('a trade: the best offer, a checked order, the USDC locked; the first market node down', async (t) => {
  const s = await setup(t, { makers: [{ terms: { spreadBps: '100' } }, {}] });
  s.market.nodes[0].status = 503;
  const steps = [];
  assert.equal(s.buy.ethAddress(KEY), buyer);
  assert.equal(await s.buy.held(KEY), 25);
  // For 5 USDC: 4.9 after the fee buy 4,876,107,075 units at exactly 4.9 USDC.
  assert.deepEqual(await s.buy.market(), { price: 4.9 / 48.76107075, most: 50 });
  assert.equal(await s.buy.busy(KEY), false);

  const got = await s.buy.buy(s.node, KEY, (x) => steps.push(x));
  assert.equal(got.state, 'bought');
  const best = s.makers[1];
  assert.equal(got.trade.maker, best.address, 'the maker with no spread gives more ZEL');
  assert.equal(got.trade.status, 'locked');
  // 25 USDC held, the largest trade 50: all of it; 24.9 after the fee buy 24,295,053,175 units.
  assert.equal(got.zelUnits, 24_295_053_175n);
  assert.equal(got.trade.total, '25000000');
  assert.equal(got.leftUnits, 0n);
  assert.equal(got.left, 0);
  assert.equal(typeof got.zel, 'number');
  assert.deepEqual(steps, [
    'Finding the best offer…',
    'Placing the order…',
    'Placing the order…',
    'Sending the order to the market…',
    'Waiting for a market maker…',
    'The maker is locking your USDC on Ethereum…',
  ]);
  assert.deepEqual(best.problems, []);
  assert.equal(s.eth.balance(buyer), 25_000_000n - BigInt(got.trade.total), 'the maker locked the total through the permit');
  assert.equal(await s.buy.busy(KEY), true);
  assert.deepEqual(await s.buy.buy(s.node, KEY), { state: 'nothing' }, 'all of it is locked');
  s.eth.fund(buyer, 3_000_000n);
  assert.deepEqual(await s.buy.buy(s.node, KEY), { state: 'busy' }, 'the rest waits for the lock to settle');

  // The order as posted.
  const [{ order, authHash }] = best.orders;
  assert.equal(got.trade.authHash, authHash);
  assert.equal(got.trade.pexaHash, order.objectHash);
  assert.equal(order.objectType, 'authorization');
  assert.equal(order.schemaVersion, '1');
  assert.equal(order.namespace, 'pexa:zel-usdc');
  assert.deepEqual(order.references, [best.offers[0].objectHash]);
  const a = order.payload.authorization;
  assert.equal(order.payload.authorizationType, 'zel_usdc_release');
  assert.equal(a.buyer, buyer);
  assert.equal(a.sellerUsdcRecipient, privateKeyToAccount(makerKeys[1]).address, 'checksummed');
  assert.equal(a.sellerZelScriptHash, zelAddress + '0'.repeat(24));
  assert.equal(a.zelGenesisHash, FIRST);
  assert.equal(a.minConfirmations, '20');
  assert.equal(a.zelMaxTarget, maxTargetOf(0x207fffff).toString());
  assert.equal(a.executorFeeAmount, '100000');
  assert.equal(BigInt(a.validBefore) - BigInt(a.validAfter), 10_920n);
  assert.match(a.nonce, /^0x[0-9a-f]{64}$/);
  assert.deepEqual(order.signature.message, a);
  assert.equal(order.signature.primaryType, 'ZelUsdcAuthorization');
  assert.deepEqual(order.signature.domain, { name: 'PEXA ZEL/USDC', version: '4', chainId: 1, verifyingContract: '0x5E77000000000000000000000000000000000001' });
  assert.equal(typeof order.payload.usdcPermit.v, 'number');
  assert.equal(Number(order.payload.usdcPermit.deadline) - Number(a.validAfter) - 120, 300);
  assert.equal(s.market.nodes[0].requests.filter((r) => r.method === 'POST').length, 1, 'tried first');
  assert.equal(s.market.nodes[1].requests.filter((r) => r.method === 'POST').length, 1, 'then the next node');

  // Nothing of the key was ever stored, and nothing is left once the USDC is locked.
  assert.ok(s.storage.written.length >= 2, 'the trade was kept while it ran');
  for (const w of s.storage.written) assert.ok(!w.toLowerCase().includes(KEY.slice(2)), 'no key in storage');
  assert.equal(s.storage.map.has(TRADE_KEY), false);
  assert.equal(authHash, hashTypedData({ domain: order.signature.domain, types: order.signature.types, primaryType: 'ZelUsdcAuthorization', message: { ...a, zelAmount: BigInt(a.zelAmount), usdcAmount: BigInt(a.usdcAmount), minConfirmations: 20n, zelMaxTarget: BigInt(a.zelMaxTarget), executorFeeAmount: BigInt(a.executorFeeAmount), validAfter: BigInt(a.validAfter), validBefore: BigInt(a.validBefore) } }).toLowerCase());
});

test('outcomes before any order: nothing, busy, no offer, unreachable market, full market', async (t) => {
  const little = await setup(t, { usdc: 999_999n });
  assert.deepEqual(await little.buy.buy(little.node, KEY), { state: 'nothing' });

  const locked = await setup(t);
  locked.eth.chain.openLock.set(zelAddress + '0'.repeat(24), '0x' + '11'.repeat(32));
  assert.deepEqual(await locked.buy.buy(locked.node, KEY), { state: 'busy' });

  const none = await setup(t, { makers: [] });
  await assert.rejects(none.buy.buy(none.node, KEY), { code: 'NO_OFFER', message: 'NO_OFFER' });
  assert.deepEqual(await none.buy.market(), { price: null, most: 0 });

  const down = await setup(t);
  for (const n of down.market.nodes) n.status = 502;
  await assert.rejects(down.buy.buy(down.node, KEY), /MARKET_UNREACHABLE/);
  assert.deepEqual(await down.buy.market(), { price: null, most: 0 });

  const full = await setup(t);
  full.eth.chain.totalLocked = full.eth.chain.maxTotalLocked - 1_000_000n;
  await assert.rejects(full.buy.buy(full.node, KEY), /MARKET_FULL/);
  assert.equal(full.makers[0].orders.length, 0);

  const unset = makeBuy({ network: profiles.release });
  await assert.rejects(unset.buy('http://127.0.0.1:1', KEY), /MARKET_NOT_SET/);
  assert.deepEqual(await unset.market(), { price: null, most: 0 });
});

test('three makers out of ZEL: three orders, then the sentence about running out', async (t) => {
  const declines = { answers: [{ error: 'NOT_ENOUGH_ZEL' }] };
  const s = await setup(t, { makers: [declines, declines, { answers: [{ code: 'PAUSED' }] }] });
  const e = await s.buy.buy(s.node, KEY).catch((x) => x);
  assert.match(e.message, /^MAKER_DECLINED: /);
  assert.equal(s.makers.reduce((n, m) => n + m.orders.length, 0), 3, 'each maker tried once');
  assert.equal(why(e).includes('run out of ZEL') || why(e).includes('paused'), true);
  assert.equal(s.eth.balance(buyer), 25_000_000n, 'nothing was spent');
  assert.equal(s.storage.map.has(TRADE_KEY), false, 'declined orders are not kept');

  const one = await setup(t, { makers: [declines] });
  const e1 = await one.buy.buy(one.node, KEY).catch((x) => x);
  assert.equal(e1.message, 'MAKER_DECLINED: NOT_ENOUGH_ZEL');
  assert.equal(why(e1), 'The market maker has run out of ZEL to sell for the moment. Nothing was traded.');

  // The maker's reason is outside text: one short line of it, or DECLINED without one.
  for (const [answer, reason] of [
    [{ error: 'PRICE\n\u0007MOVED ' + 'x'.repeat(500) }, 'PRICE MOVED ' + 'x'.repeat(188)],
    [{ error: { code: 'LIMIT' } }, 'LIMIT'],
    [{ error: { nested: true } }, 'DECLINED'],
    [{}, 'DECLINED'],
  ]) {
    const m = await setup(t, { makers: [{ answers: [answer] }] });
    assert.equal((await m.buy.buy(m.node, KEY).catch((x) => x)).message, `MAKER_DECLINED: ${reason}`);
  }
});

test('a maker that never answers: NO_MAKER_ANSWERED, and its order is kept until its permit lapses', async (t) => {
  const clock = { ms: 1_766_000_000_000 };
  const s = await setup(t, { makers: [{ answers: ['silent'] }], clock });
  await assert.rejects(s.buy.buy(s.node, KEY), /NO_MAKER_ANSWERED/);
  assert.equal(s.makers[0].orders.length, 1);
  assert.ok(s.storage.map.has(TRADE_KEY));
  // The maker may still lock that order: no second one while its permit holds.
  assert.deepEqual(await s.buy.buy(s.node, KEY), { state: 'busy' });
  assert.equal(s.makers[0].orders.length, 1);
  clock.ms += 421_000;
  await assert.rejects(s.buy.buy(s.node, KEY), /NO_MAKER_ANSWERED/);
  assert.equal(s.makers[0].orders.length, 2, 'a new order once the first can no longer be locked');
});

// The first market node takes the order and its answer is lost; the next node turns it down.
// A maker may still lock it, so it is kept and asked about on chain: no second order while its
// permit holds, and its lock is told as the purchase.
test('an order one market node took without an answer and the next refused: kept, asked about, bought once', async (t) => {
  const clock = { ms: 1_766_000_000_000 };
  let first = null;
  const lostAnswer = async (url, init) => {
    const r = await fetch(url, init);
    if (init?.method === 'POST' && url.startsWith(first)) throw new TypeError('fetch failed');
    return r;
  };
  const s = await setup(t, { makers: [{ answers: ['silent'] }], clock, usdc: 10_000_000n, fetch: lostAnswer });
  first = s.market.urls[0];
  s.market.nodes[1].status = 409;
  await assert.rejects(s.buy.buy(s.node, KEY), { code: 'SCRIPTED' });
  assert.equal(s.makers[0].orders.length, 1, 'the maker has the order');
  assert.ok(s.storage.map.has(TRADE_KEY), 'kept');
  assert.deepEqual(await s.buy.buy(s.node, KEY), { state: 'busy' });
  assert.equal(s.makers[0].orders.length, 1, 'no second order');

  const [placed] = s.makers[0].orders;
  await s.eth.lockWithPermit(placed.order, Math.floor(clock.ms / 1000));
  const got = await s.buy.buy(s.node, KEY);
  assert.equal(got.state, 'bought');
  assert.equal(got.trade.authHash, placed.authHash);
  assert.equal(got.zelUnits, BigInt(placed.order.payload.authorization.zelAmount));
  assert.deepEqual(await s.buy.buy(s.node, KEY), { state: 'nothing' });

  // A plain refusal, with no node that may have taken the order, lets it go at once.
  const refuse = async (url, init) =>
    init?.method === 'POST' && url.endsWith('/v1/objects') ? new Response('{"ok":false,"error":{"code":"REFUSED"}}', { status: 409 }) : fetch(url, init);
  const refused = await setup(t, { makers: [{ answers: ['silent'] }], fetch: refuse });
  await assert.rejects(refused.buy.buy(refused.node, KEY), { code: 'REFUSED' });
  assert.equal(refused.storage.map.has(TRADE_KEY), false);
});

// The page that placed the order went away before the maker answered; the maker locked it
// meanwhile, taking all the USDC. The next page life's buyer tells of that purchase, once.
test('an order locked while no page was watching: bought on the next start, told once', async (t) => {
  const clock = { ms: 1_766_000_000_000 };
  const s = await setup(t, { makers: [{ answers: ['silent'] }], clock, usdc: 10_000_000n });
  await assert.rejects(s.buy.buy(s.node, KEY), /NO_MAKER_ANSWERED/);
  const [placed] = s.makers[0].orders;
  await s.eth.lockWithPermit(placed.order, Math.floor(clock.ms / 1000));
  const next = makeBuy({ network: s.network, storage: s.storage, now: () => clock.ms, sleep: async () => {} });
  const got = await next.buy(s.node, KEY);
  assert.equal(got.state, 'bought');
  assert.equal(got.zelUnits, BigInt(placed.order.payload.authorization.zelAmount));
  assert.equal(got.leftUnits, 0n);
  assert.equal(got.trade.authHash, placed.authHash);
  assert.deepEqual(await next.buy(s.node, KEY), { state: 'nothing' });
  assert.equal(s.makers[0].orders.length, 1, 'no second order for the one payment');
});

test('a maker that locks without answering: the trade ends locked, and no order can lock twice', async (t) => {
  const s = await setup(t, { makers: [{ answers: ['late'] }, { answers: ['silent'] }], answerMs: 500 });
  // The first maker locks its order just as the buyer has moved on to the second.
  s.market.onObject((o) => {
    if (o.objectType === 'authorization' && o.references[0] === s.makers[1].offers[0].objectHash) s.makers[0].lockLate();
  });
  const got = await s.buy.buy(s.node, KEY);
  assert.equal(got.trade.status, 'locked');
  assert.equal(got.trade.maker, s.makers[0].address);
  assert.equal(got.trade.authHash, s.makers[0].orders[0].authHash);
  assert.equal(s.makers[1].orders.length, 1, 'the next maker was tried meanwhile');
  assert.deepEqual(s.makers[0].problems, []);
  assert.equal(s.storage.map.has(TRADE_KEY), false);

  // Two makers that never answer: both orders' permits carry one token nonce.
  const two = await setup(t, { makers: [{ answers: ['silent'] }, { answers: ['silent'] }], usdc: 60_000_000n, answerMs: 500 });
  await assert.rejects(two.buy.buy(two.node, KEY), /NO_MAKER_ANSWERED/);
  const [first, second] = two.makers.map((m) => m.orders[0].order);
  await two.eth.lockWithPermit(second, Math.floor(Date.now() / 1000));
  await assert.rejects(two.eth.lockWithPermit(first, Math.floor(Date.now() / 1000)), /bad permit/);
});

test('a maker that accepts but never locks: "waiting", then busy without a second order', async (t) => {
  const clock = { ms: 1_766_000_000_000 };
  const s = await setup(t, { makers: [{ lock: false }], clock, answerMs: 30_000 });
  const got = await s.buy.buy(s.node, KEY);
  assert.equal(got.state, 'bought');
  assert.equal(got.trade.status, 'waiting');
  assert.equal(s.sleeps.filter((ms) => ms === 50).length >= 7, true, 'asked usdcLocked each round');
  assert.deepEqual(await s.buy.buy(s.node, KEY), { state: 'busy' });
  assert.equal(s.makers[0].orders.length, 1, 'no second order for the same purchase');
  for (const w of s.storage.written) assert.ok(!w.toLowerCase().includes(KEY.slice(2)), 'no key in storage');

  // A late lock takes all the USDC; more arrives: the lock answers busy from now on, and the
  // kept order is let go.
  await s.eth.lockWithPermit(s.makers[0].orders[0].order, Math.floor(clock.ms / 1000));
  assert.deepEqual(await s.buy.buy(s.node, KEY), { state: 'nothing' });
  assert.equal(await s.buy.busy(KEY), true);
  s.eth.fund(buyer, 5_000_000n);
  assert.deepEqual(await s.buy.buy(s.node, KEY), { state: 'busy' });
  assert.equal(s.storage.map.has(TRADE_KEY), false);
  assert.equal(s.makers[0].orders.length, 1);
});

test('a trade cut off before its order was complete starts again', async (t) => {
  const s = await setup(t);
  s.storage.setItem(TRADE_KEY, JSON.stringify({ address: buyer, at: 1, orders: [{ authHash: '0x' + '01'.repeat(32), stage: 'signing' }] }));
  const got = await s.buy.buy(s.node, KEY);
  assert.equal(got.state, 'bought');
  assert.equal(s.makers[0].orders.length, 1);
});

test('an Ethereum endpoint on another chain is passed over for the next', async (t) => {
  const s = await setup(t);
  s.eth.endpoints[0].chainId = 5;
  s.eth.endpoints[1].script = [{ status: 429, always: true }];
  const got = await s.buy.buy(s.node, KEY);
  assert.equal(got.state, 'bought');
  assert.deepEqual(s.eth.endpoints[0].requests.map((r) => r.method), ['eth_chainId'], 'nothing read from the wrong chain');
  assert.ok(s.eth.endpoints[2].requests.some((r) => r.method === 'eth_call'));
  for (const ep of s.eth.endpoints) ep.chainId = 5;
  await assert.rejects(makeBuy({ network: s.network }).held(KEY), /ETH_WRONG_CHAIN/);
});

test('offers are read in pages of 100, at most three', async (t) => {
  const s = await setup(t);
  for (let i = 0; i < 350; i++) s.market.put(finalizeObject({ objectType: 'offer', namespace: 'pexa:zel-usdc', createdAt: i, payload: {} }));
  assert.equal((await s.buy.market()).most, 50, 'the real offer, listed first, still counts');
  assert.deepEqual(s.market.nodes[0].requests.map((r) => r.url), [0, 100, 200].map((o) => `/v1/objects?namespace=pexa%3Azel-usdc&objectType=offer&limit=100&offset=${o}`));
});

// A whole purchase: the buying module finds the offers of test makers on four fake market
// nodes, signs an order with the person's key, the maker locks the USDC on the fake Ethereum
// endpoints and pays the ZEL on the stand-in node program (build/zel, test mode), where the
// buyer's address receives it. A maker that never locks leaves the trade "waiting".
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { until } from './lib/harness.mjs';
import { startNode } from './lib/zel.mjs';
import { nodeApi, classicSigner, signTx, profiles } from '../../ui/net/index.js';
import { makeBuy, TRADE_KEY } from '../../ui/buy/buy.js';
import { maxTargetOf } from '../../ui/buy/order.js';
import { fakeMarket } from '../../ui/buy/test/fakes/market.mjs';
import { fakeEthereum } from '../../ui/buy/test/fakes/ethereum.mjs';
import { testMaker } from '../../ui/buy/test/fakes/maker.mjs';

const NET = profiles.test;
const KEY = '0x' + '4c'.repeat(32);
const buyerZel = classicSigner(KEY).address;
const makerZel = classicSigner('0x' + '5a'.repeat(32));

async function world(t, makerOptions) {
  const node = await startNode(t);
  const api = nodeApi(node.base);
  await node.control('fund', { address: makerZel.address, value: '100000000000' });
  await node.control('mine', { count: 3 });
  const firstBlockHash = (await (await fetch(`${node.base}/block/height/0`)).json()).hash;

  // The maker pays from its funded stand-in address, change back to itself.
  async function pay(to, units) {
    const coins = await api.utxos(makerZel.address);
    const total = coins.reduce((s, c) => s + c.value, 0n);
    const tx = signTx({
      version: 1,
      inputs: coins.map((c) => ({ txid: c.txid, vout: c.vout, scriptSig: new Uint8Array(0) })),
      outputs: [{ value: units, addr20: to }, { value: total - units - 10_000n, addr20: makerZel.address }],
      locktime: 0,
      app: { kind: 'none' },
    }, makerZel, NET);
    await api.submit(tx);
    await node.control('mine');
  }

  const settings = { settlement: NET.market.settlement, usdc: NET.market.usdc };
  const market = await fakeMarket(t);
  const eth = await fakeEthereum(t, { market: settings });
  const network = { ...NET, firstBlockHash, market: { ...settings, nodes: market.urls, ethereum: eth.urls } };
  const maker = testMaker({ key: '0x' + 'a1'.repeat(32), market, eth, settings, firstBlockHash, pay, ...makerOptions });
  await maker.offer();
  const stored = new Map();
  const written = [];
  const storage = {
    getItem: (k) => stored.get(k) ?? null,
    setItem: (k, v) => { written.push(v); stored.set(k, v); },
    removeItem: (k) => stored.delete(k),
  };
  const lockTries = makerOptions?.lock === false ? 10 : 150;
  const buy = makeBuy({ network, storage, timing: { answerMs: 15_000, answerEveryMs: 100, lockTries, lockEveryMs: 100 } });
  return { node, api, eth, maker, buy, stored, written };
}

const noKeyIn = (written) => {
  for (const w of written) assert.ok(!w.toLowerCase().includes(KEY.slice(2)), 'no key in storage');
};

test('a whole purchase ends with the ZEL at the buyer\'s address on the node', async (t) => {
  const w = await world(t);
  const ethAddress = w.buy.ethAddress(KEY);
  w.eth.fund(ethAddress, 12_000_000n);
  assert.equal(await w.buy.held(KEY), 12);
  assert.equal((await w.buy.market()).most, 50);

  const steps = [];
  const got = await w.buy.buy(w.node.base, KEY, (s) => steps.push(s));
  assert.equal(got.state, 'bought');
  assert.equal(got.trade.status, 'locked');
  assert.equal(steps.at(-1), 'The maker is locking your USDC on Ethereum…');
  assert.equal(got.trade.auth.zelMaxTarget, maxTargetOf(Number(NET.powLimitBits)).toString(), 'from the node\'s tip header');
  assert.deepEqual(w.maker.problems, []);
  assert.equal(w.eth.balance(ethAddress), 12_000_000n - BigInt(got.trade.total));
  assert.equal(got.leftUnits, w.eth.balance(ethAddress));

  const received = await until(async () => {
    const coins = await w.api.utxos(buyerZel);
    return coins.length ? coins : null;
  }, 15000, 'the ZEL at the buyer\'s address');
  assert.deepEqual(received.map((c) => c.value), [got.zelUnits]);
  assert.ok(got.zelUnits > 0n);
  noKeyIn(w.written);
  assert.equal(w.stored.has(TRADE_KEY), false);
  assert.equal(await w.buy.busy(KEY), true, 'the lock stays open until the maker settles');
});

test('a maker that accepts and never locks: the trade ends as waiting and nothing is paid', async (t) => {
  const w = await world(t, { lock: false });
  w.eth.fund(w.buy.ethAddress(KEY), 5_000_000n);
  const got = await w.buy.buy(w.node.base, KEY);
  assert.equal(got.state, 'bought');
  assert.equal(got.trade.status, 'waiting');
  assert.deepEqual(await w.api.utxos(buyerZel), []);
  assert.equal(w.eth.balance(w.buy.ethAddress(KEY)), 5_000_000n, 'the USDC never left');
  assert.ok(w.stored.has(TRADE_KEY), 'the order is kept while its permit holds');
  noKeyIn(w.written);
  assert.deepEqual(await w.buy.buy(w.node.base, KEY), { state: 'busy' });
  assert.equal(w.maker.orders.length, 1, 'no second order');
});

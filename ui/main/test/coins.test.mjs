// The wallet and the letters over one note of coins spent and change on its way: the real
// client's writes against an in-memory node, a reload being new sections over the same storage.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as net from '../../net/index.js';
import { makeWallet } from '../wallet.js';
import { makeLetters } from '../letters.js';
import { makeStore } from '../page.js';
import { makeCoinNote } from '../coins.js';
import { fakeDoc, fakeBridge, memoryStorage, fakeClock } from './fakes.mjs';
import { makeDom } from './letters-dom.mjs';
import { ledger } from './ledger.mjs';

const ZEL = 100_000_000n;
const KEY = net.newKey();
const settle = async (n = 50) => {
  for (let i = 0; i < n; i++) await new Promise((r) => setImmediate(r));
};
const outpoints = (tx) => tx.inputs.map((i) => `${String(i.txid).toLowerCase()}:${i.vout}`);

// One page: the wallet and the letters as main.js joins them, reading `api` as their node.
function pageOver({ storage, L, clock, api = L.api }) {
  const doc = fakeDoc();
  const wallet = makeWallet({
    $: doc.$, bridge: fakeBridge({ wallet_get: () => KEY }), net, store: makeStore(storage), clock, now: () => clock.t,
    doors: { readingNode: async () => api }, log: () => {}, copy: async () => {},
  });
  const ldoc = makeDom(['lettersStatus']);
  // The letters read the node through the client's `nodeApi`, here the in-memory one.
  const client = { ...net, nodeApi: (n) => (typeof n === 'object' ? n : net.nodeApi(n)) };
  const letters = makeLetters({
    $: (id) => ldoc.getElementById(id), doc: ldoc, net: client, storage, clock, wallet,
    topup: { openAdd() {} }, doors: { readingNode: async () => api, doorList: async () => [] }, console: { warn() {} },
  });
  const status = () => ldoc.getElementById('lettersStatus').textContent;
  return { doc, wallet, letters, status, write: (text) => letters.writeRecords(api, L.height(), net.letters.LETTERS, [text]) };
}

function clockAt() {
  const clock = fakeClock();
  clock.now = () => clock.t;
  return clock;
}

test('after a reload a letter waits for the change of the one sent before it, and the balance counts that change', async () => {
  const storage = memoryStorage();
  const L = ledger();
  const clock = clockAt();
  L.fund(KEY.address, ZEL);
  const before = pageOver({ storage, L, clock });
  await before.wallet.loadWallet();
  await before.write('first');
  const [first] = L.submitted;

  const after = pageOver({ storage, L, clock });
  await after.wallet.loadWallet();
  await after.wallet.showBalance();
  const change = first.outputs.filter((o) => o.addr20.toLowerCase() === KEY.address).reduce((s, o) => s + o.value, 0n);
  assert.ok(change > 0n);
  assert.equal(after.wallet.balance(), change, 'the change on its way is in the balance before the block');

  let done = null;
  after.write('second').then((ids) => (done = ids), (e) => (done = e));
  await settle();
  assert.equal(after.status(), 'Waiting a moment for your last post to go through, then sending…');
  assert.equal(L.submitted.length, 1);
  L.mine();
  await clock.advance(15_000);
  await settle();
  assert.ok(Array.isArray(done), String(done?.message ?? done));
  assert.equal(L.submitted.length, 2);
  assert.equal(String(L.submitted[1].inputs[0].txid).toLowerCase().replace(/^0x/, ''), net.txid(first).toLowerCase().replace(/^0x/, ''), 'it spends the first letter\'s change');
  assert.equal(after.status(), '', 'the wait said is over once it is out');
});

test('a wallet send and a letter at once spend different coins, whoever reads the coins first', async () => {
  for (const letterFirst of [false, true]) {
    const L = ledger();
    L.fund(KEY.address, ZEL);
    L.fund(KEY.address, ZEL);
    // Both writes read the coins before either submits: the first two reads of the coins are
    // answered together.
    const waiting = [];
    const api = {
      ...L.api,
      utxos(address, all = false) {
        if (all || waiting.length >= 2) return L.api.utxos(address, all);
        return new Promise((resolve) => {
          waiting.push(() => resolve(L.api.utxos(address)));
          if (waiting.length === 2) waiting.forEach((go) => go());
        });
      },
    };
    const p = pageOver({ storage: memoryStorage(), L, clock: clockAt(), api });
    await p.wallet.loadWallet();
    const send = () => p.wallet.send(api, KEY.key, net.wallet.keyRecordAsk(KEY.secret, 100));
    const letter = () => p.write('hello');
    const [a, b] = await Promise.allSettled(letterFirst ? [letter(), send()] : [send(), letter()]);
    assert.deepEqual([a.status, b.status], ['fulfilled', 'fulfilled'], String(a.reason?.message ?? b.reason?.message));
    const [x, y] = L.submitted.map(outpoints);
    assert.equal(x.filter((op) => y.includes(op)).length, 0, `letter first: ${letterFirst}`);
  }
});

test('the balance letting go of landed notes keeps a note written while it was reading', () => {
  const storage = memoryStorage();
  const t = 5_000;
  const note = (txid) => ({ txid, inputs: [], changeUnits: '1', at: t });
  const coins = makeCoinNote({ store: makeStore(storage), now: () => t });
  coins.noteSent(note('0xAA'));
  coins.noteSent(note('bb'));
  const checked = coins.notes();
  coins.noteSent(note('cc'));
  coins.settle(checked, [note('bb')]);
  assert.deepEqual(coins.notes().map((n) => n.txid), ['bb', 'cc']);
});

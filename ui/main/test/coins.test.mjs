// The wallet and the letters over one note of coins spent and change on its way: the real
// client's writes against an in-memory node, a reload being new sections over the same storage.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as net from '../../net/index.js';
import { makeWallet } from '../wallet.js';
import { makeLetters } from '../letters.js';
import { makeStore } from '../page.js';
import { makeCoinNote, READ_WAIT_MS } from '../coins.js';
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

// A coin read over the real holds, each case with a stand-in for `spendable` that tells which
// notes it was handed.
test('a coin read waits for every write being submitted, within its time, however they come', async () => {
  const t = { now: 5_000 };
  const timers = [];
  const clock = { setTimeout: (fn, ms) => timers.push({ at: t.now + ms, fn }), clearTimeout() {} };
  const note = (txid) => ({ txid, inputs: [], changeUnits: '1', at: t.now });
  const fresh = () => {
    const holds = net.wallet.coinHolds();
    const coins = makeCoinNote({ store: makeStore(memoryStorage()), holds, now: () => t.now, clock });
    // A write through these holds; `answer()` notes its change and ends it, as submitHeld does.
    const write = (txid) => {
      const s = holds.sending(KEY.address, []);
      return () => (coins.noteSent(note(txid)), s.answered());
    };
    return { coins, write };
  };
  const seen = (checked) => checked.map((n) => n.txid).join(',');

  // A letter's records going out one after another, each beginning while a read is under way:
  // the read goes on until one runs with none begun, not for a number of times.
  {
    const { coins, write } = fresh();
    let n = 0;
    const found = await coins.read(async (checked) => {
      if (n < 5) write(`r${++n}`)();
      return seen(checked);
    });
    assert.equal(found.found, 'r1,r2,r3,r4,r5');
  }
  // A write that begins in the turn the wait for the last one ends is waited for too.
  {
    const { coins, write } = fresh();
    const first = write('a');
    let second = null;
    const reading = coins.read(async (checked) => seen(checked));
    await settle();
    first();
    second = write('b');
    await settle();
    second();
    assert.equal((await reading).found, 'a,b');
  }
  // A write that is never answered holds a read back only so long: then it reads with what it
  // knows, and says so by the notes it was handed.
  {
    const { coins, write } = fresh();
    write('stuck');
    let done = null;
    coins.read(async (checked) => seen(checked)).then((r) => (done = r));
    await settle();
    assert.equal(done, null);
    t.now += READ_WAIT_MS;
    for (const x of timers.splice(0)) if (x.at <= t.now) x.fn();
    await settle();
    assert.deepEqual(done, { found: '', checked: [] });
  }
});

// The letters' batched write, the real one, is being submitted while the balance is read: the
// node has taken its first record and holds back its answer. The read waits for it and counts
// the change, as it does for a single write.
test('a balance read while a letter\'s first record is being answered counts its change', async () => {
  const storage = memoryStorage();
  const L = ledger();
  const clock = clockAt();
  L.fund(KEY.address, ZEL);
  const answers = [];
  const api = {
    ...L.api,
    async submit(tx) {
      const id = await L.api.submit(tx);
      return new Promise((r) => answers.push(() => r(id)));
    },
  };
  const p = pageOver({ storage, L, clock, api });
  await p.wallet.loadWallet();
  await p.wallet.showBalance();
  const writing = p.letters.writeRecords(api, L.height(), net.letters.LETTERS, ['one', 'two']);
  for (let i = 0; i < 100 && !answers.length; i++) await settle(1);
  assert.equal(L.pool.length, 1, 'the node has the first record');
  const reading = p.wallet.showBalance();
  await settle();
  answers.shift()();
  await reading;
  const spent = ZEL - p.wallet.balance();
  assert.ok(spent > 0n && spent < ZEL / 2n, `the balance while the first record was answered late: ${p.wallet.balance()}`);
  writing.catch(() => {});
});

// A node that takes a write and never answers it: the balance still reads, and a top-up that
// lands meanwhile shows once the reads' wait is over.
test('a write never answered holds no balance read for good', async () => {
  const L = ledger();
  const clock = clockAt();
  L.fund(KEY.address, ZEL);
  const api = { ...L.api, submit: async (tx) => (await L.api.submit(tx), new Promise(() => {})) };
  const p = pageOver({ storage: memoryStorage(), L, clock, api });
  await p.wallet.loadWallet();
  await p.wallet.showBalance();
  p.wallet.send(api, KEY.key, net.wallet.keyRecordAsk(KEY.secret, 100)).catch(() => {});
  for (let i = 0; i < 100 && !L.pool.length; i++) await settle(1);
  L.fund(KEY.address, 5n * ZEL);
  L.mine();
  let read = false;
  p.wallet.showBalance().then(() => (read = true));
  await settle();
  assert.equal(read, false, 'the read waits for the write a while');
  await clock.advance(READ_WAIT_MS);
  assert.equal(read, true, 'the read ended');
  assert.ok(p.wallet.balance() >= 5n * ZEL, `the top-up shows: ${p.wallet.balance()}`);
});

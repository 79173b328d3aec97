// Batched writes against a fake node client: the first transaction pays a coin per later
// record to the sender, the later ones each spend one of those coins, and every transaction is
// reported the moment it is out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { classicSigner } from '../../chain/signatures.js';
import { txid } from '../../chain/tx.js';
import { profiles } from '../../base/settings.js';
import { recordAsk } from '../records.js';
import { costOf, writeAll } from '../writes.js';
import { coinHolds } from '../../node/holds.js';

const NET = profiles.test;
const KEY = '0x' + '11'.repeat(32);
const me = classicSigner(KEY).address;
const coin = (value, n = 0) => ({ txid: '0x' + n.toString(16).padStart(64, '0'), vout: 0, value });

// A node whose coins are `start`; outputs of submitted transactions to the sender appear after
// `listAfter` looks at the coins (never when it is Infinity).
function fakeApi({ start, rules = null, listAfter = 1 }) {
  const sent = [];
  let looks = 0;
  const api = {
    base: 'fake',
    rules: async () => rules,
    keyState: async () => ({ key: null, waiting: null }),
    async utxos() {
      looks++;
      if (!sent.length) return start;
      if (looks - 1 <= listAfter) return [];
      return sent[0].outputs
        .map((o, vout) => ({ txid: txid(sent[0]), vout, value: o.value, to: o.addr20 }))
        .filter((c) => c.to === me);
    },
    async submit(tx) {
      sent.push(tx);
      return txid(tx).toUpperCase();
    },
  };
  return { api, sent };
}

const asks = (n) => Array.from({ length: n }, (_, i) => recordAsk('zel.letters', 'r' + i, 150000));
const run = (api, n, extra = {}) => {
  const steps = [];
  const notes = [];
  const sleeps = [];
  const p = writeAll(api, KEY, asks(n), (s) => steps.push(s), (x) => notes.push(x), null, {
    network: NET,
    now: () => 1234,
    sleep: async (ms) => sleeps.push(ms),
    ...extra,
  });
  return { p, steps, notes, sleeps };
};

test('five records of 0.25 ZEL need 1.30 ZEL; the first pays four coins of 0.26 ZEL', async () => {
  const { api, sent } = fakeApi({ start: [coin(130_000_000n)] });
  const { p, steps, notes, sleeps } = run(api, 5);
  const ids = await p;
  assert.equal(sent.length, 5);
  assert.deepEqual(sent[0].outputs.slice(0, 4).map((o) => [o.value, o.addr20]), Array(4).fill([26_000_000n, me]));
  assert.equal(sent[0].app.uri, 'r0');
  for (let n = 1; n < 5; n++) {
    assert.deepEqual(sent[n].inputs.map((i) => [i.txid, i.vout]), [[txid(sent[0]), n - 1]], 'one coin each');
    assert.equal(sent[n].app.uri, 'r' + n);
  }
  assert.deepEqual(ids, sent.map((tx) => txid(tx)));
  assert.deepEqual(notes.map((x) => x.txid), ids);
  assert.deepEqual(notes[0].inputs, [`${coin(0n).txid}:0`]);
  assert.equal(notes[0].at, 1234);
  assert.deepEqual(steps, ['On its way: the rest follows in a minute or two…', 'Sent 2 of 5…', 'Sent 3 of 5…', 'Sent 4 of 5…', 'Sent 5 of 5…']);
  assert.deepEqual(sleeps, [15000], 'looked at once, then 15 seconds later');
});

test('one record is one transaction and no step', async () => {
  const { api, sent } = fakeApi({ start: [coin(26_000_000n)] });
  const { p, steps, notes } = run(api, 1);
  assert.deepEqual(await p, [txid(sent[0])]);
  assert.equal(sent.length, 1);
  assert.deepEqual(steps, []);
  assert.equal(notes.length, 1);
});

test('short of ZEL nothing is sent; coins slow to follow fail after 40 looks, the first reported', async () => {
  const poor = fakeApi({ start: [coin(129_999_999n)] });
  await assert.rejects(run(poor.api, 5).p, { message: `Not enough ZEL at ${me}: this needs 1.3 ZEL.` });
  assert.equal(poor.sent.length, 0);

  const slow = fakeApi({ start: [coin(200_000_000n)], listAfter: Infinity });
  const { p, notes, sleeps } = run(slow.api, 3);
  await assert.rejects(p, { message: "It's on its way, and the rest is slow to follow. Quorvel finishes sending it by itself." });
  assert.equal(sleeps.length, 39);
  assert.equal(slow.sent.length, 1);
  assert.equal(notes.length, 1);
});

test('under the new rules the fees and the coins follow the node\'s minimum', async () => {
  const rules = { newRules: true, minFeeTx: 100_000n, minFeePerByte: 10n, minOutput: 1000n, nextHeight: 150001 };
  const { api, sent } = fakeApi({ start: [coin(5_000_000n)], rules });
  await run(api, 3).p;
  assert.deepEqual(sent[0].outputs.slice(0, 2).map((o) => o.value), [1_100_000n, 1_100_000n]);
  assert.equal(costOf(3, rules), 0.003);
  assert.equal(costOf(3, null), 0.75);
});

test('two letters written at once through one client object spend no coin twice', async () => {
  // The node lists what it was given at the start and every output to the sender since.
  const start = [coin(130_000_000n, 1), coin(130_000_000n, 2)];
  const sent = [];
  const outputs = (tx) => tx.outputs.map((o, vout) => ({ txid: txid(tx), vout, value: o.value, to: o.addr20 }));
  const api = {
    base: 'fake',
    rules: async () => null,
    keyState: async () => ({ key: null, waiting: null }),
    utxos: async () => [...start, ...sent.flatMap(outputs).filter((c) => c.to === me)],
    async submit(tx) {
      sent.push(tx);
      return txid(tx);
    },
  };
  const client = { api, holds: coinHolds() };
  const opts = { network: NET, now: () => 1, sleep: async () => {} };
  const ids = await Promise.all([writeAll(client, KEY, asks(3), () => {}, () => {}, null, opts), writeAll(client, KEY, asks(3), () => {}, () => {}, null, opts)]);
  assert.equal(sent.length, 6);
  assert.equal(new Set(ids.flat()).size, 6);
  const spent = sent.flatMap((tx) => tx.inputs.map((i) => `${i.txid}:${i.vout}`));
  assert.equal(new Set(spent).size, spent.length, 'each coin spent once');
});

// Each transaction's id kept in the outbox before it goes out, through the outbox the letters
// keep: a storage that refuses the id sends nothing more, and what went out before stays known.
test('an id is kept before its transaction goes out; one that cannot be kept is not sent', async () => {
  const { outbox, LOUT } = await import('../store.js');
  const m = new Map();
  let room = Infinity;
  const storage = {
    getItem: (k) => m.get(k) ?? null,
    setItem: (k, v) => {
      if (String(v).length > room) throw new DOMException('full', 'QuotaExceededError');
      m.set(k, String(v));
    },
    removeItem: (k) => m.delete(k),
  };
  const box = outbox(storage);
  const { api, sent } = fakeApi({ start: [coin(130_000_000n)] });
  let w = box.remember('zel.letters', ['r0', 'r1', 'r2'], 1000);
  const order = [];
  const keepId = (id, n) => {
    order.push(['keep', n, sent.length]);
    w = box.keepSending(w, n, id);
    // the second record's id is the last that fits
    if (n === 1) room = m.get(LOUT).length;
  };
  await assert.rejects(run(api, 3, { beforeSubmit: keepId }).p, { code: 'STORAGE_FULL' });
  assert.deepEqual(order, [['keep', 0, 0], ['keep', 1, 1], ['keep', 2, 2]], 'each kept before it goes out');
  assert.equal(sent.length, 2, 'the third, whose id could not be kept, is not sent');
  assert.deepEqual(JSON.parse(m.get(LOUT))[0].txids, sent.map((tx) => txid(tx).toLowerCase()));
});

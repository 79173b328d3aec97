// Building transactions: coin selection, the change split, settling the fee on the signed size
// under the new rules, the refusals; and one write through a scripted node, with its coins held
// while the node has not answered.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  buildRecordTx, buildSendTx, buildPaymentsTx, changeSplit, signedSize, outpoint, ZERO_ADDRESS,
} from '../fees.js';
import { writeTx, spendable, inFlightNote, coinHolds } from '../../node/write.js';
import { NodeError } from '../../node/api.js';
import { classicSigner, pqSigner } from '../signatures.js';
import { encodeTx } from '../tx.js';
import { zelText } from '../../base/units.js';

const me = classicSigner('0x' + '11'.repeat(32));
const bob = classicSigner('0x' + '22'.repeat(32)).address;
const ZEL = 100_000_000n;
const app = { kind: 'propose', domain: 'zel.test', uri: 'hi', payloadHash: new Uint8Array(32), expiresEpoch: 10_000_000n };
const coin = (value, i = 0) => ({ txid: '0x' + i.toString(16).padStart(64, '0'), vout: i, value });
const sum = (xs) => xs.reduce((s, v) => s + v, 0n);
const NEW = (o = {}) => ({ newRules: true, minFeeTx: 100_000n, minFeePerByte: 1_000n, minOutput: 50_000n, ...o });

// What the inputs leave over, from the coins they name.
const feeOf = (tx, coins) => {
  const by = new Map(coins.map((c) => [outpoint(c), c.value]));
  return sum(tx.inputs.map((i) => by.get(outpoint(i)))) - sum(tx.outputs.map((o) => o.value));
};

test('the change split', () => {
  const U = 30_000_000n;
  for (const [change, unit, smallest, want] of [
    [ZEL, U, 0n, [33_333_334n, 33_333_333n, 33_333_333n]],
    [59_000_000n, U, 0n, [59_000_000n]],
    [5n * ZEL, U, 0n, [125_000_000n, 125_000_000n, 125_000_000n, 125_000_000n]],
    [60_000_000n, U, 0n, [30_000_000n, 30_000_000n]],
    [0n, U, 0n, []],
    [7n, 0n, 0n, [7n]],
    // parts never fall under the node's smallest output
    [ZEL, U, 40_000_000n, [50_000_000n, 50_000_000n]],
  ]) assert.deepEqual(changeSplit(change, unit, smallest), want, `${change}/${unit}/${smallest}`);
});

test('records under the old rules: exact coin, margin, split change, shortage', () => {
  const exact = buildRecordTx([coin(25_000_000n)], me, app, 25_000_000n);
  assert.deepEqual(exact.outputs, [{ value: 0n, addr20: me.address }]);
  assert.equal(exact.inputs[0].scriptSig.length, 99);

  // largest first, stopping once the fee and 0.01 ZEL are reached
  const coins = [coin(20_000_000n, 1), coin(ZEL, 2), coin(6_000_000n, 3), coin(5_000_000n, 4)];
  const tx = buildRecordTx(coins, me, app, 25_000_000n);
  assert.deepEqual(tx.inputs.map((i) => i.vout), [2]);
  assert.deepEqual(tx.outputs.map((o) => o.value), [37_500_000n, 37_500_000n]);
  assert.equal(feeOf(tx, coins), 25_000_000n);
  const all = buildRecordTx(coins, me, app, 130_000_000n);
  assert.equal(all.inputs.length, 4);
  assert.deepEqual(all.outputs.map((o) => o.value), [1_000_000n]);
  const one = buildRecordTx([coin(84_000_000n)], me, app, 25_000_000n);
  assert.deepEqual(one.outputs.map((o) => o.value), [59_000_000n], 'below twice the unit: one output');

  assert.throws(() => buildRecordTx([coin(24_999_999n)], me, app, 25_000_000n), { message: 'NOT_ENOUGH_ZEL' });
  assert.throws(() => buildRecordTx([], me, app, 25_000_000n), { message: 'NOT_ENOUGH_ZEL' });
});

test('a largest coin that exactly covers what is needed is the only input', () => {
  const rest = [coin(3_000_000n, 2), coin(2_000_000n, 3)];
  const record = buildRecordTx([...rest, coin(26_000_000n, 1)], me, app, 25_000_000n);
  assert.deepEqual(record.inputs.map((i) => i.vout), [1], 'fee and margin');
  assert.deepEqual(record.outputs.map((o) => o.value), [1_000_000n]);
  const send = buildSendTx([...rest, coin(ZEL + 100_000n, 1)], me, bob, ZEL);
  assert.deepEqual(send.inputs.map((i) => i.vout), [1], 'amount and fee');
  // one base unit short, the next coin is taken too
  const short = buildRecordTx([...rest, coin(25_999_999n, 1)], me, app, 25_000_000n);
  assert.deepEqual(short.inputs.map((i) => i.vout), [1, 2]);
});

test('records under the new rules settle on the signed size and take more coins when needed', () => {
  const rules = NEW();
  // First estimate 0.001 ZEL takes one coin; one input signed is ~250 bytes = 0.0025 ZEL
  // needed, and the coin leaves too little change, so the second round takes another.
  const coins = [coin(1_200_000n, 1), coin(1_000_000n, 2), coin(900_000n, 3)];
  const tx = buildRecordTx(coins, me, app, 0n, rules);
  const size = encodeTx(tx).length;
  assert.equal(signedSize({ ...tx, inputs: tx.inputs.map((i) => ({ ...i, scriptSig: new Uint8Array(0) })) }, me), size);
  const need = BigInt(size) * rules.minFeePerByte;
  assert.ok(tx.inputs.length >= 2, 'rebuilt with more coins');
  assert.ok(feeOf(tx, coins) >= need, `fee ${feeOf(tx, coins)} covers ${need}`);
  for (const o of tx.outputs) assert.ok(o.value >= rules.minOutput);

  // change below the node's smallest output is a shortage, even change of 0
  assert.throws(() => buildRecordTx([coin(100_000n)], me, app, 0n, NEW({ minFeePerByte: 0n })), { message: 'NOT_ENOUGH_ZEL' });
  assert.throws(() => buildRecordTx([coin(120_000n)], me, app, 0n, NEW({ minFeePerByte: 0n })), { message: 'NOT_ENOUGH_ZEL' });
  // change is split in units of ten times the smallest fee
  const split = buildRecordTx([coin(20n * ZEL)], me, app, 0n, NEW({ minFeeTx: 30_000_000n, minFeePerByte: 0n }));
  assert.equal(split.outputs.length, 4);

  // Coins worth less than the bytes they add: every round wants more, and 8 rounds are the end.
  const dust = Array.from({ length: 2000 }, (_, i) => coin(100_000n, i));
  assert.throws(() => buildRecordTx(dust, me, app, 0n, NEW({ minFeeTx: 1n, minFeePerByte: 840n, minOutput: 0n })), { message: 'FEE_UNSETTLED' });
});

test('the signed size is measured right for a post-quantum signer too', () => {
  const pq = pqSigner('0x' + '33'.repeat(32), me.address);
  const coins = [coin(5_000_000n, 1), coin(5_000_000n, 2), coin(5_000_000n, 3)];
  const tx = buildRecordTx(coins, pq, app, 0n, NEW({ minFeePerByte: 1n, minFeeTx: 1n, minOutput: 0n }));
  assert.deepEqual(tx.inputs.map((i) => i.scriptSig.length), [7889]);
  assert.ok(feeOf(tx, coins) >= BigInt(encodeTx(tx).length));
});

test('payments: amounts, "all" from the 500 largest, change, refusals', () => {
  const small = buildSendTx([coin(ZEL)], me, bob.toUpperCase().replace('0X', '0x'), 1_000_000n);
  assert.deepEqual(small.outputs, [{ value: 1_000_000n, addr20: bob }, { value: ZEL - 1_100_000n, addr20: me.address }]);
  const coins = Array.from({ length: 600 }, (_, i) => coin(BigInt(1_000_000 + i), i));
  const all = buildSendTx(coins, me, bob, 'all');
  assert.equal(all.inputs.length, 500);
  assert.deepEqual(new Set(all.inputs.map((i) => i.vout)), new Set(Array.from({ length: 500 }, (_, i) => 599 - i)));
  assert.equal(all.outputs.length, 1);
  assert.equal(feeOf(all, coins), 100_000n);

  // small change is left to the fee under the new rules
  const left = buildSendTx([coin(2_050_000n)], me, bob, 1_000_000n, 100_000n, NEW({ minFeePerByte: 0n, minOutput: 1_000_000n }));
  assert.equal(left.outputs.length, 1);
  assert.equal(feeOf(left, [coin(2_050_000n)]), 1_050_000n);

  const pays = buildPaymentsTx([coin(ZEL)], me, [{ to: ZERO_ADDRESS, value: 25_000_000n }, { to: bob, value: 2_000_000n }], 25_000_000n, app);
  assert.deepEqual(pays.outputs.map((o) => [o.addr20, o.value]), [[ZERO_ADDRESS, 25_000_000n], [bob, 2_000_000n], [me.address, 48_000_000n]]);
  assert.equal(pays.app, app);

  for (const [name, fn, msg] of [
    ['0.009 ZEL', () => buildSendTx([coin(ZEL)], me, bob, 900_000n), 'SEND_TOO_SMALL'],
    ['all of too little', () => buildSendTx([coin(1_000_000n)], me, bob, 'all'), 'SEND_TOO_SMALL'],
    ['to self', () => buildSendTx([coin(ZEL)], me, me.address.toUpperCase().replace('0X', '0x'), 1_000_000n), 'SEND_TO_SELF'],
    ['bad address', () => buildSendTx([coin(ZEL)], me, '0x1234', 1_000_000n), 'BAD_ADDRESS'],
    ['short', () => buildSendTx([coin(ZEL)], me, bob, ZEL), 'NOT_ENOUGH_ZEL'],
    ['negative amount', () => buildSendTx([coin(ZEL)], me, bob, -1), 'BAD_VALUE'],
    ['amount past 64 bits', () => buildSendTx([coin(ZEL)], me, bob, 2n ** 64n), 'BAD_VALUE'],
    ['amount as an unsafe number', () => buildSendTx([coin(ZEL)], me, bob, 2 ** 60), 'BAD_VALUE'],
    ['fractional amount', () => buildSendTx([coin(ZEL)], me, bob, 1.5), 'BAD_VALUE'],
    ['negative fee', () => buildRecordTx([coin(ZEL)], me, app, -5n), 'BAD_VALUE'],
    ['payment too small', () => buildPaymentsTx([coin(ZEL)], me, [{ to: bob, value: 999_999n }]), 'SEND_TOO_SMALL'],
    ['payment bad address', () => buildPaymentsTx([coin(ZEL)], me, [{ to: 'bob', value: ZEL }]), 'BAD_ADDRESS'],
  ]) assert.throws(fn, { message: msg }, name);
});

// A scripted node: coins, rules, and a submit that waits until released.
function fakeNode(coins, rules = null) {
  const submitted = [];
  const gates = [];
  const api = {
    base: 'http://fake-' + Math.random(),
    utxos: async () => coins.filter((c) => !submitted.some((t) => t.inputs.some((i) => outpoint(i) === outpoint(c)))),
    rules: async () => rules,
    submit: (tx) => new Promise((resolve, reject) => gates.push(() => {
      if (api.refuse) return reject(new NodeError(api.refuse, { status: 400 }));
      submitted.push(tx);
      resolve('0xAB' + submitted.length);
    })),
  };
  const release = async () => {
    while (!gates.length) await new Promise((r) => setImmediate(r));
    gates.shift()();
  };
  return { api, submitted, release };
}

test('writes started at once never spend the same coin; a refused write gives its coins back', async () => {
  const coins = [coin(ZEL, 1), coin(ZEL, 2)];
  const n = fakeNode(coins);
  // The holds a client object keeps for its node, shared by its writes.
  const client = { api: n.api, holds: coinHolds() };
  const a = writeTx(client, me, app, 25_000_000n);
  const b = writeTx(client, me, app, 25_000_000n);
  await n.release();
  await n.release();
  const [ta, tb] = await Promise.all([a, b]);
  assert.equal(ta.txid, '0xab1');
  assert.notEqual(outpoint(ta.tx.inputs[0]), outpoint(tb.tx.inputs[0]));
  // Both coins are now spent; a third write has nothing left.
  await assert.rejects(writeTx(client, me, app, 25_000_000n), { message: `Not enough ZEL at ${me.address}: writing this costs 0.25 ZEL.` });

  const m = fakeNode([coin(ZEL, 1)]);
  m.api.refuse = 'DOUBLE_SPEND';
  const mine = { api: m.api, holds: coinHolds() };
  const first = writeTx(mine, me, app, 25_000_000n);
  await m.release();
  await assert.rejects(first, { message: 'DOUBLE_SPEND' });
  m.api.refuse = null;
  const again = writeTx(mine, me, app, 25_000_000n);
  await m.release();
  assert.equal((await again).txid, '0xab1', 'the coin was given back');
});

test('writeTx: burn and extra payment outputs, cost sentence, fee raised under the new rules', async () => {
  const n = fakeNode([coin(3n * ZEL, 1)]);
  const p = writeTx(n.api, me, app, 25_000_000n, 225_000_000n, { to: bob, value: 2_000_000n });
  await n.release();
  const { tx } = await p;
  assert.deepEqual(tx.outputs.map((o) => o.addr20), [ZERO_ADDRESS, bob, me.address]);
  assert.deepEqual(tx.outputs.map((o) => o.value), [225_000_000n, 2_000_000n, 48_000_000n]);

  const poor = fakeNode([coin(250_000_000n, 1)]);
  await assert.rejects(writeTx(poor.api, me, app, 25_000_000n, 250_000_000n),
    { message: `Not enough ZEL at ${me.address}: writing this costs 2.75 ZEL.` });
  // the builder's own shortage (the margin for change) reads the same
  const edge = fakeNode([coin(100_000n, 1)], NEW({ minFeePerByte: 0n }));
  await assert.rejects(writeTx(edge.api, me, app, 0n), { message: `Not enough ZEL at ${me.address}: writing this costs 0.001 ZEL.` });
  assert.equal(zelText(250_100_000n), '2.501');
  assert.equal(zelText(2n ** 64n - 1n), '184467440737.09551615');
});

// A node whose next block lands just after it answers the first read of coins: the coin of
// 1 ZEL is being spent, and the block turns it into 0.3 ZEL of change.
function blockAfterFirstRead(note, { blocks = 1 } = {}) {
  const state = { mined: 0, reads: 0 };
  const spent = coin(ZEL, 2);
  const change = { txid: note.txid, vout: 0, value: 30_000_000n };
  return {
    base: 'x',
    rules: async () => null,
    async utxos(a, all) {
      // a reader that never stops fails here, and the file ends
      if (state.reads >= 100) throw new Error(`read ${state.reads} times`);
      const inBlock = state.mined > 0;
      // Each read's answer is the node's state when the read came in.
      const answer = inBlock ? [change, ...Array.from({ length: state.mined - 1 }, (_, i) => coin(1n, 10 + i))] : all ? [spent] : [];
      state.reads++;
      if (state.mined < blocks) state.mined++;
      // answered over the network, as a real node is: the test's time limit can strike meanwhile
      await new Promise((r) => setImmediate(r));
      return answer;
    },
    state,
  };
}

// A time limit: a read that never stopped reading the busy node would hang the run, not fail.
test('spendable: a block landing between the reads neither loses the change on its way nor counts it twice', { timeout: 10_000 }, async () => {
  const tx = { inputs: [{ txid: coin(0n, 2).txid, vout: 2 }], outputs: [{ value: 30_000_000n, addr20: me.address }] };
  const note = inFlightNote('0x' + 'ab'.repeat(32), tx, me.address, 1000);
  const once = blockAfterFirstRead(note);
  const got = await spendable(once, me.address, [note], { now: () => 1000 });
  assert.deepEqual([got.nowUnits, got.soonUnits, got.waiting], [30_000_000n, 30_000_000n, []]);
  // A node that mines at every read is read a few times, not for ever.
  const busy = blockAfterFirstRead(note, { blocks: Infinity });
  await spendable(busy, me.address, [note], { now: () => 1000 });
  assert.ok(busy.state.reads <= 6, `${busy.state.reads} reads`);
});

test('spendable counts change of notes whose coins are being spent, for an hour', async () => {
  const api = {
    base: 'x',
    rules: async () => null,
    utxos: async (a, all) => (all ? [coin(ZEL, 1), coin(ZEL, 2)] : [coin(ZEL, 1)]),
  };
  const tx = { inputs: [{ txid: coin(0n, 2).txid.toUpperCase().replace('0X', '0x'), vout: 2 }], outputs: [{ value: 30_000_000n, addr20: me.address }, { value: 5n, addr20: bob }] };
  const note = inFlightNote('0xaa', tx, me.address, 1000);
  assert.deepEqual(note, { txid: '0xaa', inputs: [coin(0n, 2).txid + ':2'], change: 0.3, changeUnits: '30000000', at: 1000 });
  const other = { ...note, inputs: [coin(0n, 9).txid + ':9'] };
  const got = await spendable(api, me.address, [note, other], { now: () => 1000 + 3_599_999 });
  assert.deepEqual([got.now, got.soon, got.waiting], [1, 1.3, [note]]);
  assert.deepEqual([got.nowUnits, got.soonUnits], [ZEL, ZEL + 30_000_000n]);
  // A note kept before its change had units still counts, from its ZEL figure.
  const { changeUnits: _, ...older } = note;
  assert.equal((await spendable(api, me.address, [older], { now: () => 1000 })).soonUnits, ZEL + 30_000_000n);
  const late = await spendable(api, me.address, [note], { now: () => 1000 + 3_600_000 });
  assert.deepEqual([late.soon, late.waiting], [1, []]);
});

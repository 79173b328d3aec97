// Writing through the stand-in node program: transactions built here are measured, signed,
// submitted and mined under the old and the new fee rules, and read back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startNode } from './lib/zel.mjs';
import {
  nodeApi, classicSigner, decodeTx, hex, profiles, encodeTx,
  buildSendTx, buildRecordTx, signedSize, writeTx,
} from '../../ui/net/index.js';

const NET = profiles.test;
const alice = classicSigner('0x' + '11'.repeat(32));
const bob = classicSigner('0x' + '22'.repeat(32));
const ZEL = 100_000_000n;
const sum = (xs) => xs.reduce((s, v) => s + v, 0n);
const record = (uri) => ({ kind: 'propose', domain: 'zel.test', uri, payloadHash: new Uint8Array(32).fill(7), expiresEpoch: 10_000_000n });

// Inputs minus outputs of a mined transaction, from the coins it spent as the node lists them.
async function paidFee(api, txid) {
  const got = await api.tx(txid);
  const tx = decodeTx(hex(got.tx_raw));
  let inputs = 0n;
  for (const i of tx.inputs) inputs += BigInt((await api.tx(i.txid)).tx.outputs[i.vout].value);
  return { fee: inputs - sum(tx.outputs.map((o) => o.value)), size: hex(got.tx_raw).length, tx };
}

test('under the old rules a record pays exactly its fee, and is mined and read back', async (t) => {
  const { base, control } = await startNode(t);
  const api = nodeApi(base);
  for (const v of [3n * ZEL, 5_000_000n, 40_000_000n]) await control('fund', { address: alice.address, value: v.toString() });
  await control('mine');
  const { txid, tx } = await writeTx(api, alice, record('hello'), 25_000_000n, 0n, null, { network: NET });
  assert.equal(signedSize(tx, alice), encodeTx(tx).length);
  await control('mine');
  const paid = await paidFee(api, txid);
  assert.equal(paid.fee, 25_000_000n);
  assert.equal(paid.size, encodeTx(tx).length);
  assert.equal(paid.tx.outputs.length, 4, '2.75 ZEL of change in units of 0.3 ZEL: 4 outputs');
  const listed = await api.proposalsIn('zel.test');
  assert.deepEqual(listed.map((p) => [p.proposal_id, p.uri]), [[txid, 'hello']]);

  // a burn and an extra payment ride along as outputs
  const kept = await writeTx(api, alice, record('kept'), 25_000_000n, 50_000_000n, { to: bob.address, value: 2_000_000n }, { network: NET });
  await control('mine');
  assert.equal((await paidFee(api, kept.txid)).fee, 25_000_000n);
  assert.deepEqual((await api.utxos(bob.address)).map((c) => c.value), [2_000_000n]);
});

test('under the new rules every fee covers the signed size, whatever the coins', async (t) => {
  const { base, control } = await startNode(t);
  const api = nodeApi(base);
  const rules = { new_rules: true, min_fee: { per_tx: 100_000, per_byte: 2_000 }, min_output: 60_000 };
  await control('rules', rules);
  // Small coins first: the first estimate falls short and the record is rebuilt with more.
  for (const v of [1_200_000n, 1_150_000n, 900_000n, 700_000n]) await control('fund', { address: alice.address, value: v.toString() });
  await control('mine');
  const read = await api.rules();
  assert.equal(read.minFeePerByte, 2_000n);
  const check = async ({ txid, tx }) => {
    await control('mine');
    const paid = await paidFee(api, txid);
    assert.equal(paid.size, signedSize(tx, alice), 'the measured size is the signed length');
    const need = BigInt(paid.size) * 2_000n;
    assert.ok(paid.fee >= need, `fee ${paid.fee} covers ${need}`);
    for (const o of paid.tx.outputs) assert.ok(o.value >= 60_000n);
    return paid;
  };
  const first = await check(await writeTx(api, alice, record('small'), 0n, 0n, null, { network: NET }));
  assert.ok(first.tx.inputs.length >= 2, 'rebuilt with more coins');

  for (const v of [5n * ZEL, 3_000_000n, 1_000_000n]) await control('fund', { address: alice.address, value: v.toString() });
  await control('mine');
  await check(await writeTx(api, alice, record('x'.repeat(512)), 0n, 0n, null, { network: NET }));
  await check(await writeTx(api, alice, record('burn'), 0n, 25_000_000n, null, { network: NET }));
  // A payment of everything leaves no change and pays the needed fee exactly.
  const coins = await api.utxos(alice.address);
  const all = buildSendTx(coins, alice, bob.address, 'all', undefined, read, NET);
  const id = await api.submit(all);
  await control('mine');
  const paid = await paidFee(api, id);
  assert.equal(paid.fee, BigInt(paid.size) * 2_000n);
  assert.deepEqual(await api.utxos(alice.address), []);
});

test('"all" from 600 coins spends the 500 largest and the node takes it', async (t) => {
  const { base, control } = await startNode(t);
  const api = nodeApi(base);
  for (let i = 0; i < 600; i++) await control('fund', { address: alice.address, value: String(2_000_000 + i) });
  await control('mine');
  const coins = await api.utxos(alice.address);
  assert.equal(coins.length, 600);
  const tx = buildSendTx(coins, alice, bob.address, 'all', undefined, null, NET);
  const spent = new Set(tx.inputs.map((i) => `${i.txid}:${i.vout}`));
  const largest = [...coins].sort((a, b) => (a.value > b.value ? -1 : 1)).slice(0, 500);
  assert.deepEqual(spent, new Set(largest.map((c) => `${c.txid}:${c.vout}`)));
  await api.submit(tx);
  await control('mine');
  const left = await api.utxos(alice.address);
  assert.deepEqual(left.map((c) => c.value).sort(), Array.from({ length: 100 }, (_, i) => BigInt(2_000_000 + i)).sort());
  assert.equal((await api.utxos(bob.address))[0].value, sum(largest.map((c) => c.value)) - 100_000n);
  // a record built from what is left goes through as well
  assert.equal(buildRecordTx(left, alice, record("r"), 25_000_000n, null, NET).inputs.length, 13);
});

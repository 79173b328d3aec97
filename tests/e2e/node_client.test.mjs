// The network client against the stand-in node program (build/zel, in its test mode) on
// loopback: a funded address signs and submits, the node mines it, and the client reads it
// back; the node's refusals reach the caller with their `err` and `code`.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startNode } from './lib/zel.mjs';
import { nodeApi, netClient, classicSigner, signTx, classicAuthor, decodeTx, hex, txid, profiles } from '../../ui/net/index.js';
import { createHash } from 'node:crypto';

const NET = profiles.test;
const sha256 = (b) => new Uint8Array(createHash('sha256').update(b).digest());

const alice = classicSigner('0x' + '11'.repeat(32));
const bob = classicSigner('0x' + '22'.repeat(32));

function payment(coins, outputs) {
  return {
    version: 1,
    inputs: coins.map((c) => ({ txid: c.txid, vout: c.vout, scriptSig: new Uint8Array(0) })),
    outputs,
    locktime: 0,
    app: { kind: 'none' },
  };
}

test('a funded address pays, the node mines it, and the client reads it back', async (t) => {
  const { base, control } = await startNode(t);
  const api = nodeApi(base + '/');
  const big = 2n ** 60n + 7n; // beyond what a double holds exactly
  await control('fund', { address: alice.address, value: big.toString() });
  await control('mine', { count: 1 });

  const coins = await api.utxos(alice.address);
  assert.deepEqual(coins.map((c) => c.value), [big]);
  const tx = signTx(payment(coins, [
    { value: 1_000_000_000n, addr20: bob.address },
    { value: big - 1_000_100_000n, addr20: alice.address },
  ]), alice, NET);
  const id = await api.submit(tx);
  assert.equal(id, txid(tx));
  assert.deepEqual(await api.mempoolTxids(), [id]);
  assert.deepEqual(await api.utxos(alice.address), [], 'being spent');
  assert.equal((await api.utxos(alice.address, true)).length, 1);

  await control('mine', { count: 1 });
  assert.equal(await api.tip(), 2);
  const change = await api.utxos(alice.address);
  assert.deepEqual(change.map((c) => [c.txid, c.value]), [[id, big - 1_000_100_000n]]);
  assert.deepEqual((await api.utxos(bob.address)).map((c) => c.value), [1_000_000_000n]);

  const got = await api.tx(id);
  assert.equal(got.height, 2);
  assert.equal(got.tx.outputs[1].value, big - 1_000_100_000n, 'read without rounding');
  const back = decodeTx(hex(got.tx_raw));
  assert.equal(classicAuthor(back, NET), alice.address);
  assert.equal(await api.paidTo(alice.address, bob.address, 0), 1_000_000_000n);

  // The proof leads from the txid through the branch to the header's merkle root.
  const proof = await api.proof(id);
  assert.equal(proof.ok, true);
  let cur = hex(id);
  let index = proof.tx_index;
  for (const { hash } of proof.merkle_branch) {
    const pair = index % 2 ? [...hex(hash), ...cur] : [...cur, ...hex(hash)];
    cur = sha256(sha256(Uint8Array.from(pair)));
    index >>= 1;
  }
  const header = hex(await api.header(2));
  assert.equal(header.length, 84);
  assert.deepEqual([...header.subarray(36, 68)], [...cur]);
  assert.equal((await api.headers(0, 10)).length, 3);
});

test('bad signatures and overspends come back with the node\'s err and code', async (t) => {
  const { base, control } = await startNode(t);
  const api = nodeApi(base);
  await control('fund', { address: alice.address, value: 5_000_000 });
  await control('mine');
  const coins = await api.utxos(alice.address);

  const signed = signTx(payment(coins, [{ value: 4_000_000n, addr20: bob.address }]), alice, NET);
  const tampered = { ...signed, inputs: signed.inputs.map((i) => ({ ...i, scriptSig: Uint8Array.from(i.scriptSig, (b, k) => (k === 5 ? b ^ 1 : b)) })) };
  const otherNetwork = signTx(payment(coins, [{ value: 4_000_000n, addr20: bob.address }]), alice, profiles.release);
  const overspend = signTx(payment(coins, [{ value: 5_000_001n, addr20: bob.address }]), alice, NET);
  for (const [name, tx, code] of [
    ['tampered signature', tampered, 'BAD_SIGNATURE'],
    ['signed for another network', otherNetwork, 'BAD_SIGNATURE'],
    ['overspend', overspend, 'OVERSPEND'],
  ]) {
    await assert.rejects(api.submit(tx), (e) => {
      assert.equal(e.code, code, name);
      assert.equal(e.status, 400, name);
      assert.ok(e.message && !e.message.startsWith('NODE_'), `${name}: the node's own err, got ${e.message}`);
      return true;
    });
  }
  assert.equal(await api.submit(signed), txid(signed));
});

test('the client object writes a record through a signer, shows it pending, then as listed', async (t) => {
  const { base, control } = await startNode(t);
  await control('fund', { address: alice.address, value: 100_000_000 });
  await control('mine');
  const store = new Map();
  const storage = { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => store.set(k, v), removeItem: (k) => store.delete(k) };
  const client = netClient({ node: base, storage, network: NET });
  // A plain signer: the coin, the fee, change back, signed classic.
  const signer = {
    address: alice.address,
    async send(app, fee) {
      const coins = await client.api.utxos(alice.address);
      const total = coins.reduce((s, c) => s + c.value, 0n);
      const tx = signTx({ ...payment(coins, [{ value: total - fee, addr20: alice.address }]), app }, alice, NET);
      return client.api.submit(tx);
    },
  };
  assert.equal((await client.rules()).newRules, false);
  const id = await client.write(signer, 'zel.test', 'hello');
  const first = await client.read('zel.test', { check: false });
  assert.equal(first.length, 1);
  assert.equal(first[0].pending, true);
  assert.equal(first[0].id, id);
  assert.ok(store.has('zel.pending.zel.test'));

  await control('mine');
  const second = await client.read('zel.test', { check: false });
  assert.deepEqual(second.map((r) => [r.id, r.text, r.pending, r.height]), [[id, 'hello', undefined, 2]]);
  assert.equal(store.has('zel.pending.zel.test'), false, 'the pending copy is gone once listed');
  assert.equal(await client.balance(alice.address), 0.75);
});

// The light client against the stand-in node and a door of it that lies when told to: sync,
// proofs and authors on an honest chain, and every refusal text from a tampered door.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { lightClient, netClient, classicSigner, signTx, nodeApi, decodeTx, encodeTx, hexBytes, toHex, profiles } from '../../ui/net/index.js';
import { startNode, startDoor } from './lib/zel.mjs';

const NET = profiles.test;
const alice = classicSigner('0x' + '11'.repeat(32));
const bob = classicSigner('0x' + '22'.repeat(32));

// A key-value store in memory, as local storage behaves; `full` makes every write throw.
function memoryStore({ full = false } = {}) {
  const m = new Map();
  return {
    map: m,
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => {
      if (full) throw new Error('QuotaExceededError');
      m.set(k, String(v));
    },
    removeItem: (k) => m.delete(k),
  };
}

// A chain whose block 2 holds three transactions: a funding, alice's payment to bob, and the reward.
async function chainWithPayment(t) {
  const node = await startNode(t);
  const fund = await node.control('fund', { address: alice.address, value: 10_000_000_000 });
  await node.mine(1);
  const api = nodeApi(node.base);
  const [coin] = await api.utxos(alice.address);
  const pay = signTx({
    version: 1,
    inputs: [{ txid: coin.txid, vout: coin.vout, scriptSig: new Uint8Array(0) }],
    outputs: [{ value: 1_000_000_000n, addr20: bob.address }, { value: coin.value - 1_010_000_000n, addr20: alice.address }],
    locktime: 0,
    app: { kind: 'none' },
  }, alice, NET);
  const payId = await api.submit(pay);
  await node.control('fund', { address: bob.address, value: 5 });
  await node.mine(3);
  return { node, fund: fund.txid, pay: payId };
}

const anchorsOf = async (node, ...heights) => ({ every: 1000, hashes: await Promise.all(heights.map((h) => node.hashAt(h))) });

test('an honest door: the tip, proofs with odd indexes, authors and depth', async (t) => {
  const { node, fund, pay } = await chainWithPayment(t);
  const door = await startDoor(t, node);
  // The test profile's first block is the stand-in's.
  assert.equal(await node.hashAt(0), NET.firstBlockHash);
  const light = lightClient(door.base, { network: NET, store: null });
  // Callers during a sync share it.
  await door.requests.clear();
  const [a, b] = await Promise.all([light.syncTail(), light.syncTail()]);
  assert.deepEqual(a, { height: 4, hash: await node.hashAt(4) });
  assert.deepEqual(b, a);
  assert.deepEqual(await door.requests.list(), ['GET /tip', 'GET /headers/0/1', 'GET /headers/1/2000']);

  const p = await light.checkTx(pay);
  assert.deepEqual([p.txid, p.height, p.index, p.depth, p.author, p.blockHash], [pay, 2, 1, 3, alice.address, await node.hashAt(2)]);
  assert.equal(p.tx.outputs[0].addr20, bob.address);
  const f = await light.checkTx(fund);
  assert.deepEqual([f.height, f.index, f.author], [1, 1, null], 'a coin from nowhere has no author');
  const h = await light.headerAt(3);
  assert.deepEqual([h.height, h.tip, h.hash], [3, 4, await node.hashAt(3)]);
  await assert.rejects(light.headerAt(9), { message: "BAD_PROOF: the block is beyond the node's own tip" });

  // The network client object proves with a light client of its own on the same node.
  assert.deepEqual(await netClient({ node: door.base, network: NET, storage: null }).check(pay), { ok: true, author: alice.address, height: 2, depth: 3 });
});

test('a tampered door: each chain refusal', async (t) => {
  const node = await startNode(t);
  // Faster and slower blocks after the anchor at 1,000 move the difficulty, which is checked.
  await node.mine(1000);
  await node.mine(40, 90);
  await node.mine(40, 400);
  await node.mine(1220);
  const cases = [
    // [what the door does, anchors, the call, the refusal]
    [{ height: 1500, break: 'link' }, [0, 1000], (l) => l.syncTail(), "BAD_CHAIN: block 1500 doesn't follow block 1499"],
    [{ height: 1500, break: 'bits' }, [0, 1000], (l) => l.syncTail(), 'BAD_CHAIN: block 1500 has the wrong difficulty'],
    [{ height: 1500, break: 'pow' }, [0, 1000], (l) => l.syncTail(), 'BAD_CHAIN: block 1500 has no valid proof-of-work'],
    [{ height: 1000, break: 'link' }, [0, 1000], (l) => l.syncTail(), "BAD_CHAIN: the node's chain doesn't contain the anchored blocks"],
    [{ height: 980, break: 'link' }, [0, 1000], (l) => l.syncTail(), "BAD_CHAIN: headers before the anchor don't link"],
    // a page that doesn't follow the verified tail is a fork: three attempts, then this
    [{ height: 1001, break: 'link' }, [0, 1000], (l) => l.syncTail(), "BAD_CHAIN: the node's chain keeps changing under us"],
    [{ height: 0, break: 'link' }, [0, 1000], (l) => l.headerAt(500), "BAD_CHAIN: headers don't match the anchors"],
    [{ height: 500, break: 'link' }, [0, 1000], (l) => l.headerAt(400), "BAD_CHAIN: headers between anchors don't link"],
  ];
  const door = await startDoor(t, node);
  for (const [lie, heights, call, message] of cases) {
    await door.lie('clear');
    await door.lie('header', lie);
    const light = lightClient(door.base, { network: NET, anchors: await anchorsOf(node, ...heights), store: null });
    await assert.rejects(call(light), { message }, JSON.stringify(lie));
  }
  await door.lie('clear');
  // Blocks mined at the test network's limit are above the release network's.
  const strict = lightClient(door.base, { network: { ...NET, powLimitBits: '0x1e00ffff' }, store: null });
  await assert.rejects(strict.syncTail(), { message: 'BAD_CHAIN: parent bits' });
  // The same door honest again: the stretch below the anchor is read once for heights in it.
  const light = lightClient(door.base, { network: NET, anchors: await anchorsOf(node, 0, 1000, 2000), store: null });
  await light.syncTail();
  await door.requests.clear();
  assert.equal((await light.headerAt(1001)).hash, await node.hashAt(1001));
  assert.equal((await light.headerAt(1999)).hash, await node.hashAt(1999));
  assert.deepEqual((await door.requests.list()).filter((r) => r.startsWith('GET /headers')), ['GET /headers/1000/1001']);
});

test('a tampered door: each proof refusal, and a mismatch that a fresh check clears', async (t) => {
  const { node, fund, pay } = await chainWithPayment(t);
  const door = await startDoor(t, node);
  const honest = await (await fetch(`${door.base}/proof/tx/${pay.slice(2)}`)).json();
  const tx = decodeTx(hexBytes(honest.tx_raw));
  const other = toHex(encodeTx({ ...tx, locktime: 7 }));
  const branch = honest.merkle_branch;
  const flipped = [{ hash: 'ff' + branch[0].hash.slice(4) }, ...branch.slice(1)];
  const cases = [
    [pay, { merkle_branch: [{ hash: '0xabcd' }] }, 'BAD_PROOF: branch'],
    [pay, { merkle_branch: { hash: branch[0].hash } }, 'BAD_PROOF: branch'],
    [pay, { tx_index: 9 }, 'BAD_PROOF: index beyond the branch'],
    [pay, { tx_raw: other }, "BAD_PROOF: the transaction isn't the one asked for"],
    [pay, { height: 0 }, 'BAD_PROOF: position'],
    [pay, { tx_index: -1 }, 'BAD_PROOF: position'],
    [pay, { merkle_branch: flipped }, 'BAD_PROOF: not in that block'],
    [pay, { height: 40 }, "BAD_PROOF: the block is beyond the node's own tip"],
    [pay, { ok: false, error: 'unknown transaction' }, 'NOT_FOUND: unknown transaction'],
    [pay, { ok: false }, 'NOT_FOUND'],
    [fund, { ok: false }, 'NOT_FOUND: the coin it spends'],
    [fund, { tx_raw: other }, "BAD_PROOF: the coin it spends isn't the one it names"],
  ];
  for (const [id, set, message] of cases) {
    await door.lie('clear');
    await door.lie('proof', { txid: id, set: { ...set, ...(set.ok === false ? {} : { ok: true }) } });
    const light = lightClient(door.base, { network: NET, store: null });
    await assert.rejects(light.checkTx(pay), { message }, JSON.stringify(set));
  }

  // Wrong once: the check is repeated with a fresh proof and a fresh sync, and passes.
  await door.lie('clear');
  await door.lie('proof', { txid: pay, set: { merkle_branch: flipped }, times: 1 });
  const light = lightClient(door.base, { network: NET, store: null });
  await door.requests.clear();
  assert.equal((await light.checkTx(pay)).height, 2);
  const asked = await door.requests.list();
  assert.equal(asked.filter((r) => r === `GET /proof/tx/${pay.slice(2)}`).length, 2);
  assert.ok(asked.includes('GET /headers/5/2000'), 'synced again from the kept tail');
});

test('anchors: stale ones refused, deep ones learned and kept, a full store tolerated', async (t) => {
  const node = await startNode(t);
  await node.mine(1300);
  const door = await startDoor(t, node);

  await door.lie('tip', { ahead: 100_001 - 1300 });
  await assert.rejects(lightClient(door.base, { network: NET, store: null }).syncTail(),
    { message: "STALE_ANCHORS: 100001 blocks past this release's newest anchor" });
  await door.lie('tip', { ahead: 100_000 - 1300 });
  const store = memoryStore();
  // Anchors are learned only where a second source, here the own node, agrees.
  const first = lightClient(door.base, { network: NET, store, witnesses: [node.base] });
  assert.equal((await first.syncTail()).height, 1300);
  const key = 'zel.anchors.' + NET.firstBlockHash.slice(2, 14);
  assert.deepEqual(JSON.parse(store.getItem(key)), { every: 1000, base: NET.firstBlockHash, hashes: [await node.hashAt(1000)] });

  // The next client starts from the learned anchor.
  await door.lie('clear');
  await door.requests.clear();
  const next = lightClient(door.base, { network: NET, store });
  assert.equal((await next.syncTail()).height, 1300);
  assert.ok((await door.requests.list()).includes('GET /headers/955/46'));
  assert.equal((await next.headerAt(10)).hash, await node.hashAt(10), 'below it: the stretch between anchors');

  // Not deep enough: 1,000 is only 150 blocks under a verified tip of 1,150, however far
  // ahead the door says its tip is.
  const shallow = await startNode(t);
  await shallow.mine(1150);
  const liar = await startDoor(t, shallow);
  await liar.lie('tip', { ahead: 5000 });
  const store2 = memoryStore();
  assert.equal((await lightClient(liar.base, { network: NET, store: store2 }).syncTail()).height, 1150);
  assert.equal(store2.getItem(key), null);

  // A stored value that doesn't fit the table is ignored; a full store doesn't stop a sync.
  store2.setItem(key, JSON.stringify({ every: 1000, base: NET.firstBlockHash, hashes: ['0xABC'] }));
  const full = lightClient(door.base, { network: NET, store: { ...memoryStore({ full: true }), getItem: store2.getItem }, witnesses: [node.base] });
  assert.equal((await full.syncTail()).height, 1300);
  assert.deepEqual(full.anchors().hashes, [NET.firstBlockHash, await node.hashAt(1000)]);
});

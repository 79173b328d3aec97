// Name lookup against the stand-in node, doors of it (honest or lying) and a stand-in of the
// name service's history: names registered on the chain resolve the same through the own node
// and through doors, and a door's lies are caught rather than believed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  nodeApi, classicSigner, signTx, profiles, makeRecord, nameReader, RECORD_DOMAIN, hexBytes, toHex, decodeTx, encodeTx,
  nameCommit, wallet, typedSite, isCid, cidOfIpfs,
} from '../../ui/net/index.js';
import { startNode, startDoor } from './lib/zel.mjs';
import { startHistory } from './lib/name_history.mjs';
import { makeOpener } from '../../ui/main/open.js';
import { fakeBridge } from '../../ui/main/test/fakes.mjs';

const alice = classicSigner('0x' + '11'.repeat(32));
const bob = classicSigner('0x' + '22'.repeat(32));
const carol = classicSigner('0x' + '33'.repeat(32));
const ZEL = 100_000_000n;
const RECORD_FEE = 25_000_000n;
const SITE = 'ipfs://b' + 'a'.repeat(58);

// Writes one record from the signer's single coin, paying `fee` to the treasury, and mines it.
function recordWriter(node) {
  const api = nodeApi(node.base);
  const NET = profiles.test;
  return async (who, fields, fee = 0n, app) => {
    const [coin] = await api.utxos(who.address);
    if (!app) {
      const { uri, payloadHash } = makeRecord(fields);
      app = { kind: 'propose', domain: RECORD_DOMAIN, payloadHash, uri, expiresEpoch: 10_000_000n };
    }
    const pay = fee ? [{ addr20: NET.treasury, value: fee }] : [];
    const tx = signTx({
      version: 1,
      inputs: [{ txid: coin.txid, vout: coin.vout, scriptSig: new Uint8Array(0) }],
      outputs: [...pay, { addr20: who.address, value: coin.value - RECORD_FEE - fee }],
      locktime: 0,
      app,
    }, who, NET);
    const id = await api.submit(tx);
    await node.mine(1);
    return id;
  };
}

// alice holds "alice" with a site and a web page in her profile; bob holds "bob", pointed at
// carol's address, with no profile.
async function namedChain(t) {
  const node = await startNode(t);
  const api = nodeApi(node.base);
  await node.mine(36_800);
  for (const who of [alice, bob]) await node.control('fund', { address: who.address, value: String(100n * ZEL) });
  await node.mine(1);
  const write = recordWriter(node);
  const ids = {
    alice: [
      await write(alice, { t: 'name', name: 'alice' }, 1n * ZEL),
      await write(alice, { t: 'nprofile', name: 'alice', p: { contenthash: SITE, url: 'https://alice.example/' } }),
    ],
    bob: [
      await write(bob, { t: 'name', name: 'bob' }, 5n * ZEL),
      await write(bob, { t: 'nset', name: 'bob', addr: carol.address }),
    ],
  };
  await node.mine(3);
  return { node, ids, tip: await api.tip() };
}

// The own node tells it has caught up (or not) through a fixed /health answer.
const health = (node, h) => node.control('fault', { path: '/health', status: 200, body: JSON.stringify(h) });
const caughtUp = (node, tip) => health(node, { height: tip, peer_count: 1, best_peer_height: tip });
const behind = (node) => health(node, { height: 0, peer_count: 0, best_peer_height: 0 });
const without = (answer, ...keys) => Object.fromEntries(Object.entries(answer).filter(([k]) => !keys.includes(k)));

test('lookups through the own node and through doors', async (t) => {
  const { node, ids, tip } = await namedChain(t);
  const door = await startDoor(t, node);
  const history = await startHistory(t);
  const net = { ...profiles.test, nameService: history.base };
  history.set('alice', ids.alice, true);
  history.set('bob', ids.bob, false);
  const reader = (o = {}) => nameReader({ network: net, node: node.base, storage: null, ...o });

  await t.test('the own node and a door answer the same', async () => {
    await caughtUp(node, tip);
    const own = reader();
    const viaOwn = { alice: await own.lookup('alice', { doors: [door.base] }), bob: await own.lookup('bob', { doors: [door.base] }) };
    assert.equal(viaOwn.alice.via, node.base);
    assert.equal(viaOwn.alice.open, SITE, 'a site wins over a url');
    assert.equal(viaOwn.alice.owner, alice.address);
    assert.equal(viaOwn.alice.until, Math.floor((tip - 5) / 30) + 8760);
    assert.deepEqual(viaOwn.alice.profile, { contenthash: SITE, url: 'https://alice.example/' });
    const page = (via) => `http://localhost:8790/?node=${encodeURIComponent(via)}#/p/${carol.address}`;
    assert.deepEqual(viaOwn.bob, {
      name: 'bob', via: node.base, owner: bob.address, profile: null, until: viaOwn.bob.until, open: page(node.base),
      page: carol.address, node: node.base,
    });
    // The window opens what the lookup gave in its carried site, read from the same node.
    const bridge = fakeBridge({ site_url: (a) => `http://brackenmoor.localhost:8800/?node=${encodeURIComponent(a.node)}` });
    const opener = makeOpener({ bridge, doors: { doorList: async () => [door.base] }, lookup: own.lookup, rules: { typedSite, isCid, cidOfIpfs }, say: () => {}, setTimeout: () => 0 });
    assert.equal(await opener.openName('bob'), `http://brackenmoor.localhost:8800/?node=${encodeURIComponent(node.base)}#/p/${carol.address}`);

    await behind(node);
    for (const o of [{ doors: [door.base] }, { doors: [door.base], web: true }]) {
      const r = reader();
      const viaDoor = { alice: await r.lookup('alice', o), bob: await r.lookup('bob', o) };
      assert.equal(viaDoor.alice.via, door.base);
      assert.deepEqual(without(viaDoor.alice, 'via'), without(viaOwn.alice, 'via'));
      assert.deepEqual(without(viaDoor.bob, 'via', 'open', 'page', 'node'), without(viaOwn.bob, 'via', 'open', 'page', 'node'));
      assert.equal(viaDoor.bob.open, page(door.base));
      assert.deepEqual([viaDoor.bob.page, viaDoor.bob.node], [carol.address, door.base]);
    }
  });

  // Each record spends the coin of the one before it: that coin's proof is the earlier record's
  // own, asked once for both.
  await t.test('a cold lookup through the own node asks each proof once, the spent coins among them', async () => {
    await caughtUp(node, tip);
    await node.requests.clear();
    assert.equal((await reader().lookup('alice')).open, SITE);
    const proofs = (await node.requests.list()).filter((q) => q.includes('/proof/tx/'));
    for (const id of ids.alice) assert.equal(proofs.filter((q) => q.endsWith(id.slice(2))).length, 1, id);
    assert.equal(proofs.length, ids.alice.length + 1, 'and the coin the first one spends');
  });

  await t.test('typed forms of a name, and names that never reach the network', async () => {
    await caughtUp(node, tip);
    const r = reader();
    for (const text of [' Web+Zel://Alice.zel', 'web+zel:alice', 'alice/', 'ALICE//']) assert.equal((await r.lookup(text)).open, SITE, text);
    await node.requests.clear();
    await door.requests.clear();
    history.requests.length = 0;
    for (const text of ['alice.zel/', 'zel', '-alice', 'a'.repeat(33), 'al_ice'])
      assert.deepEqual(await r.lookup(text, { doors: [door.base] }), { name: (await r.readName(text)).name, why: 'Names are letters, digits and dashes.', free: false }, text);
    assert.deepEqual(await node.requests.list(), []);
    assert.deepEqual(await door.requests.list(), []);
    assert.deepEqual(history.requests, []);
  });

  await t.test('the own node is used two blocks behind the best door, not three; a name the history never saw is free at once', async () => {
    const r = reader();
    await health(node, { height: tip - 2, peer_count: 1, best_peer_height: tip - 1 });
    await node.requests.clear();
    await door.requests.clear();
    assert.deepEqual(await r.readName('nobody', { doors: [door.base] }), { name: 'nobody', why: 'Nobody holds nobody.', free: true, tip, via: node.base });
    await door.lie('tip', { ahead: 1 });
    assert.equal((await r.readName('nobody', { doors: [door.base] })).via, door.base);
    assert.deepEqual(await r.lookup('nobody', { doors: [door.base] }), { name: 'nobody', why: 'Nobody holds nobody.', free: true });
    await door.lie('clear');
    const read = [...(await node.requests.list()), ...(await door.requests.list())];
    assert.deepEqual(read.filter((q) => q.includes('/events/') || q.includes('/proof/')), [], 'no record was read');
  });

  await t.test('records the door or the node lacks', async () => {
    const ghost = '0x' + 'ab'.repeat(32);
    history.set('ghost', [...ids.alice, ghost], true);
    await behind(node);
    await assert.rejects(reader().lookup('ghost', { doors: [door.base] }), { message: "A door doesn't have one of this name's records yet. Try again in a minute." });
    await caughtUp(node, tip);
    await assert.rejects(reader().lookup('ghost', { doors: [door.base] }),
      { message: "This computer's copy of the network hasn't reached this name yet. Try again in a few minutes." });
  });

  await t.test('a node or doors that cannot list the records', async () => {
    const page = `/events/${encodeURIComponent(RECORD_DOMAIN)}/29860/2000`;
    await node.control('fault', { path: page, status: 500, body: 'down' });
    // Cleared here, while the node still runs: a hook of the whole test would run after it stops.
    try {
      await caughtUp(node, tip);
      await assert.rejects(reader().lookup('bob', { doors: [door.base] }),
        { message: "Ostrel's server didn't answer, and the node can't list the names' history (it needs a newer node)." });
      await behind(node);
      await assert.rejects(reader().lookup('bob', { doors: [door.base, door.base] }),
        { message: "Neither Ostrel's server nor the doors could list the names' history right now. Try again in a minute." });
    } finally {
      await node.control('fault', { path: page, clear: true });
    }
  });

  await t.test('a door that lies about a record is caught', async () => {
    await behind(node);
    const liar = await startDoor(t, node);
    const honest = await startDoor(t, node);
    const [, profileId] = ids.alice;
    const [, nsetId] = ids.bob;
    const proof = await (await fetch(`${node.base}/proof/tx/${profileId.slice(2)}`)).json();
    const altered = toHex(encodeTx({ ...decodeTx(hexBytes(proof.tx_raw)), locktime: 1 }));

    await liar.lie('drop', { txid: profileId });
    await assert.rejects(reader().lookup('alice', { doors: [liar.base] }), { message: "A door doesn't have one of this name's records yet. Try again in a minute." });
    await liar.lie('clear');
    await liar.lie('proof', { txid: profileId, set: { tx_raw: altered } });
    await assert.rejects(reader().lookup('alice', { doors: [liar.base] }),
      { message: "One of this name's records didn't check out (BAD_PROOF: the transaction isn't the one asked for)." });

    // Without a history that decides the name, every record of the doors is proved: a record
    // one door leaves out still comes from the other; a door that proves it can't.
    await liar.lie('clear');
    await liar.lie('drop', { txid: nsetId });
    const both = await reader().lookup('bob', { doors: [honest.base, liar.base] });
    assert.equal(both.open, `http://localhost:8790/?node=${encodeURIComponent(honest.base)}#/p/${carol.address}`);
    assert.deepEqual([both.page, both.node], [carol.address, honest.base]);
    await assert.rejects(reader().lookup('bob', { doors: [liar.base, honest.base] }), { message: "A door doesn't have one of this name's records yet. Try again in a minute." });
    await liar.lie('clear');
    await liar.lie('proof', { txid: nsetId, set: { tx_raw: altered } });
    await assert.rejects(reader().lookup('bob', { doors: [liar.base] }), { message: /^One of this name's records didn't check out \(BAD_PROOF/ });
  });

  await t.test('nothing to read from', async () => {
    const dead = 'http://127.0.0.1:9';
    await assert.rejects(reader({ node: dead }).lookup('alice', { doors: [dead] }), { message: "Can't reach the network right now. Is this computer online?" });
    await assert.rejects(reader().lookup('alice', { doors: [dead], web: true }), { message: 'No door answered just now. Try again in a minute.' });
  });
});

// After the switch, a classic signature of an address that has a key record counts for nobody:
// every path reads the proposer by that rule, so alice's name goes to nobody however it is read,
// while bob, who has no key record, still gets his.
test('the key rule decides who wrote a name record, on every path', async (t) => {
  const node = await startNode(t);
  const write = recordWriter(node);
  const history = await startHistory(t);
  const net = { ...profiles.test, nameService: history.base };
  await node.control('rules', { switch_on_height: 158_000, key_records_from: 157_000 });
  await node.mine(100_000);
  await node.mine(57_000);
  for (const who of [alice, bob]) await node.control('fund', { address: who.address, value: String(100n * ZEL) });
  await node.mine(1);
  await write(alice, null, 0n, { kind: 'propose', domain: wallet.KEY_TOPIC, payloadHash: new Uint8Array(32).fill(7), uri: wallet.KEY_TEXT, expiresEpoch: 10_000_000n });
  await node.mine(1000);
  const SALT = '00112233445566778899aabbccddeeff';
  const register = async (who, name) => {
    const ids = [await write(who, { t: 'ncommit', commit: nameCommit(name, SALT, who.address) })];
    ids.push(await write(who, { t: 'name', name, salt: SALT }));
    await node.mine(8);
    ids.push(await write(who, { t: 'nfinalize', name, salt: SALT }, 5n * ZEL));
    return ids;
  };
  history.set('alice', await register(alice, 'alice'), true);
  history.set('bobby', await register(bob, 'bobby'), false);
  const tip = await node.mine(2);
  const door = await startDoor(t, node);
  // The test profile anchors only its first block; a release carries one every 1,000.
  const anchors = { every: 1000, hashes: await Promise.all(Array.from({ length: Math.floor(tip / 1000) }, (_, k) => node.hashAt(k * 1000))) };

  const answers = [];
  for (const ready of [true, false]) {
    await (ready ? caughtUp(node, tip) : behind(node));
    const r = nameReader({ network: net, node: node.base, storage: null, anchors });
    answers.push([await r.lookup('alice', { doors: [door.base] }), await r.lookup('bobby', { doors: [door.base] })]);
  }
  for (const [a, b] of answers) {
    assert.deepEqual(a, { name: 'alice', why: 'Nobody holds alice.', free: true });
    assert.equal(b.owner, bob.address);
  }
  assert.deepEqual(without(answers[0][1], 'via', 'open', 'page', 'node'), without(answers[1][1], 'via', 'open', 'page', 'node'));
});

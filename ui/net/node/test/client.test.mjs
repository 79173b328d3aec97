// The client object with a scripted node api, clock and storage: the rules cache, checked
// reading, writing with pending records in storage, and the refusals before sending.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { netClient } from '../client.js';
import { toHex } from '../../base/bytes.js';
import { sha256 } from '@noble/hashes/sha2.js';

function memoryStorage() {
  const m = new Map();
  return { m, getItem: (k) => m.get(k) ?? null, setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k) };
}

function setup({ rules = { newRules: false }, proposals = [], light } = {}) {
  const calls = { rules: 0, proposalsIn: 0 };
  let clock = 1_000_000;
  const api = {
    tip: async () => 3005,
    rules: async () => {
      calls.rules++;
      if (rules instanceof Error) throw rules;
      return rules;
    },
    proposalsIn: async () => (calls.proposalsIn++, proposals),
    utxos: async () => [{ value: 150_000_000n }, { value: 7n }],
  };
  const storage = memoryStorage();
  const sent = [];
  const signer = { address: '0xABCDEF0000000000000000000000000000000001', send: async (app, fee, opts) => (sent.push({ app, fee, opts }), '0xBEEF' + sent.length) };
  const client = netClient({ api, storage, now: () => clock, light });
  return { client, api, storage, sent, signer, calls, tick: (ms) => (clock += ms), setRules: (r) => (rules = r) };
}

test('rules are cached 30 seconds, and a failed read answers the last value', async () => {
  const s = setup({ rules: { newRules: true, minFeeTx: 5n } });
  assert.equal((await s.client.rules()).minFeeTx, 5n);
  await s.client.rules();
  assert.equal(s.calls.rules, 1);
  s.tick(30_000);
  s.setRules(new Error('NODE_500'));
  assert.equal((await s.client.rules()).minFeeTx, 5n);
  assert.equal(s.calls.rules, 2);
  await s.client.rules();
  assert.equal(s.calls.rules, 2, 'the failure is cached too');
});

test('write sends a propose with the double-SHA-256 payload, expiry and the fee of the rules', async () => {
  const s = setup();
  const id = await s.client.write(s.signer, 'zel.test', 'héllo');
  assert.equal(id, '0xbeef1');
  const { app, fee, opts } = s.sent[0];
  assert.equal(app.kind, 'propose');
  assert.equal(app.uri, 'héllo');
  assert.equal(toHex(app.payloadHash), toHex(sha256(sha256(new TextEncoder().encode('héllo')))));
  assert.equal(app.expiresEpoch, 10_000_100n); // 3005 / 30 = 100
  assert.equal(fee, 25_000_000n);
  assert.equal(opts.burn, 0n);
  await s.client.write(s.signer, 'zel.test', 'x', { payloadHash: '0x' + '00'.repeat(32), fee: 3n });
  assert.equal(s.sent[1].fee, 3n);
  assert.equal(toHex(s.sent[1].app.payloadHash), '00'.repeat(32));

  const n = setup({ rules: { newRules: true } });
  await n.client.write(n.signer, 'zel.test', 'x');
  await n.client.attest(n.signer, '0x' + 'aa'.repeat(32), 3);
  assert.deepEqual(n.sent.map((x) => x.fee), [0n, 0n]);
  await s.client.attest(s.signer, 'AA'.repeat(32), 3);
  assert.equal(s.sent[2].fee, 5_000_000n);
  assert.deepEqual(s.sent[2].app, { kind: 'attest', proposalId: '0x' + 'aa'.repeat(32), score: 3, confidence: 1 });
});

test('domains and texts out of bounds are refused before anything is sent', async () => {
  const s = setup();
  const cases = [
    ['zel.test', 'a'.repeat(513), "A record's text is 1 to 512 bytes."],
    ['zel.test', 'é'.repeat(257), "A record's text is 1 to 512 bytes."], // 514 bytes in UTF-8
    ['zel.test', '', "A record's text is 1 to 512 bytes."],
    ['d'.repeat(129), 'x', 'A domain is 1 to 128 bytes.'],
    ['', 'x', 'A domain is 1 to 128 bytes.'],
  ];
  for (const [domain, text, msg] of cases) await assert.rejects(s.client.write(s.signer, domain, text), { message: msg });
  assert.equal(s.sent.length, 0);
  await s.client.write(s.signer, 'd'.repeat(128), 'a'.repeat(512));
  assert.equal(s.sent.length, 1);
});

test('a written record shows once as pending, first, until listed or a day old', async () => {
  const listed = [{ proposal_id: '0xAA01', domain: 'zel.test', uri: 'old', height: 7, time: 70 }];
  const s = setup({ proposals: listed });
  const id = await s.client.write(s.signer, 'zel.test', 'new');
  let got = await s.client.read('zel.test', { check: false });
  assert.deepEqual(got.map((r) => [r.id, r.pending ?? false, r.height]), [[id, true, 3006], ['0xaa01', false, 7]]);
  assert.equal(got[0].author, '0xabcdef0000000000000000000000000000000001');
  assert.equal('at' in got[0], false);
  assert.equal(got[1].author, undefined, 'unchecked records carry no author');

  // A fresh client on the same storage still shows it; a day later it is gone.
  const again = netClient({ api: s.api, storage: s.storage, now: () => 1_000_000 + 86_399_999 });
  assert.equal((await again.read('zel.test', { check: false }))[0].pending, true);
  const later = netClient({ api: s.api, storage: s.storage, now: () => 1_000_000 + 86_400_000 });
  assert.equal((await later.read('zel.test', { check: false })).length, 1);
  assert.equal(s.storage.m.has('zel.pending.zel.test'), false);

  // Once the node lists it, the pending copy is dropped from storage.
  const s2 = setup();
  const id2 = await s2.client.write(s2.signer, 'zel.test', 'new');
  s2.api.proposalsIn = async () => [{ proposal_id: id2.toUpperCase().replace('0X', '0x'), domain: 'zel.test', uri: 'new', height: 3006, time: 1 }];
  const after = await s2.client.read('zel.test', { check: false });
  assert.deepEqual(after.map((r) => [r.id, r.pending]), [[id2, undefined]]);
  assert.equal(s2.storage.m.has('zel.pending.zel.test'), false);
});

test('checked reading keeps only records proved with an author, newest first, six at a time', async () => {
  const proposals = Array.from({ length: 14 }, (_, i) => ({ proposal_id: '0x' + i.toString(16).padStart(2, '0'), uri: 't' + i, height: i, time: i }));
  let inFlight = 0;
  let most = 0;
  const light = {
    async checkTx(id) {
      inFlight++;
      most = Math.max(most, inFlight);
      await new Promise((r) => setImmediate(r));
      inFlight--;
      const n = parseInt(id.slice(2), 16);
      if (n % 5 === 0) throw new Error('BAD_PROOF: not in that block');
      return { author: n % 3 === 0 ? null : '0xa' + n, height: n, depth: 20 - n };
    },
  };
  const s = setup({ proposals, light });
  const got = await s.client.read('zel.test');
  assert.ok(most <= 6, `at most six checks at once, saw ${most}`);
  assert.deepEqual(got.map((r) => r.height), [13, 11, 8, 7, 4, 2, 1]);
  assert.equal(got[0].author, '0xa13');
  assert.deepEqual(await s.client.check('0x03'), { ok: false, reason: 'no valid signature on it' });
  assert.deepEqual(await s.client.check('0x05'), { ok: false, reason: 'BAD_PROOF: not in that block' });
  assert.deepEqual(await s.client.check('0x04'), { ok: true, author: '0xa4', height: 4, depth: 16 });
});

test('storage that fails is ignored; balance sums available coins in ZEL', async () => {
  const broken = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('full'); }, removeItem() { throw new Error('denied'); } };
  const s = setup();
  const client = netClient({ api: s.api, storage: broken, now: () => 5 });
  await client.write(s.signer, 'zel.test', 'x');
  assert.equal((await client.read('zel.test', { check: false }))[0].pending, true, 'kept in memory');
  assert.equal(await client.balance('0x01'), 1.50000007);
});

test('keep writes the keep record with its burn, in the form of the node\'s rules', async () => {
  const CID = 'bafybeigdyrzt5sfp7udm7hu76uh7y26nf3efuylqabf3oclgtqy55fbzdi';
  const old = setup();
  await old.client.keep(old.signer, CID, 10);
  const neu = setup({ rules: { newRules: true, minFeeTx: 100_000n } });
  assert.equal(await neu.client.keep(neu.signer, CID), '0xbeef1');
  assert.deepEqual([old.sent[0].fee, old.sent[0].opts.burn], [25_000_000n, 225_000_000n]);
  assert.deepEqual([neu.sent[0].fee, neu.sent[0].opts.burn], [100_000n, 25_000_000n]);
  assert.equal(old.sent[0].app.uri, 'ipfs://' + CID);
  assert.equal(old.sent[0].app.domain, 'zel.keep');
  await assert.rejects(old.client.keep(old.signer, 'nope'), { message: "That isn't a site's address (a CIDv1, bafy…)." });
});

// Records just written are a cache: kept in storage within their share, newest first, while the
// page's own copy shows them all.
test('pending records kept in storage stay within their share, the newest kept', async () => {
  const { cacheBytes, entryBytes } = await import('../../base/storage.js');
  const s = setup();
  const text = 'x\u2019'.repeat(120); // with the rest of the record, some 800 bytes as the web view counts them
  for (let i = 0; i < 120; i++) await s.client.write(s.signer, 'zel.test', `${i} ${text}`);
  const kept = s.storage.m.get('zel.pending.zel.test');
  assert.ok(entryBytes('zel.pending.zel.test', kept) <= cacheBytes('zel.pending.'), `${entryBytes('zel.pending.zel.test', kept)} bytes`);
  const list = JSON.parse(kept);
  assert.ok(list.length > 10 && list.length < 120);
  assert.equal(list[0].text.split(' ')[0], '119', 'the newest first');
  assert.equal((await s.client.read('zel.test', { check: false })).filter((r) => r.pending).length, 120);
});

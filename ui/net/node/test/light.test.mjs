// The light client's pure parts against answers computed independently (light_vectors.py):
// compact targets, the expected-bits rule, merkle branches; and a chain of a few blocks mined
// at the release network's limit (release_chain.json, written by fixtures/release_chain.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  targetOf, compactOf, expectedBits, merkleRootOf, parseHeader, lightClient, bitsAcceptable,
} from '../light.js';
import { toHex } from '../../base/bytes.js';
import { profiles } from '../../base/settings.js';

const here = import.meta.dirname;
const V = JSON.parse(readFileSync(join(here, 'light_vectors.json'), 'utf8'));
const RELEASE = profiles.release;

test('compact targets both ways, invalid forms giving 0', () => {
  for (const c of V.compact.slice(0, 15)) assert.equal(targetOf(c.bits), BigInt(c.target), `target of 0x${c.bits.toString(16)}`);
  for (const c of V.compact.slice(15)) assert.equal(compactOf(BigInt(c.target)), c.bits, `compact of ${c.target}`);
  assert.equal(bitsAcceptable(0x1e00ffff, 0x1e00ffff), true);
  assert.equal(bitsAcceptable(0x1e010000, 0x1e00ffff), false, 'above the limit');
  assert.equal(bitsAcceptable(0x1d800000, 0x1e00ffff), false, 'negative form');
});

test('the expected-bits rule matches the independent table', () => {
  for (const c of V.expected) {
    const before = c.before.map((h) => ({ time: BigInt(h.time), bits: h.bits }));
    if (c.error) assert.throws(() => expectedBits(c.height, before, c.limit), { message: c.error }, c.what);
    else assert.equal(expectedBits(c.height, before, c.limit), c.bits, c.what);
  }
});

test('merkle branches: one-transaction blocks, odd indexes, bad branches', () => {
  for (const c of V.merkle) assert.equal(toHex(merkleRootOf(c.txid, c.index, c.branch.map((hash) => ({ hash })))), c.root);
  const one = V.merkle.find((c) => c.branch.length === 0);
  assert.equal(toHex(merkleRootOf(one.txid, 0, [])), one.txid, 'a one-transaction block: the root is the txid');
  const c = V.merkle.find((m) => m.branch.length === 2);
  assert.throws(() => merkleRootOf(c.txid, 4, c.branch.map((hash) => ({ hash }))), { message: 'BAD_PROOF: index beyond the branch' });
  assert.throws(() => merkleRootOf(c.txid, 0, [{ hash: 'ab'.repeat(31) }]), { message: 'BAD_PROOF: branch' });
  assert.throws(() => merkleRootOf(c.txid, 0, [{ hash: 'zz' }]), { message: 'BAD_PROOF: branch' });
  assert.throws(() => parseHeader(new Uint8Array(83)), { message: 'BAD_HEADER: length' });
});

// A node that answers from the fixture, as a door would.
function fixtureNode(chain, change = {}) {
  const seen = [];
  const fetch = async (url) => {
    const path = new URL(url).pathname;
    seen.push(path);
    let m;
    let body = null;
    if (path === '/tip') body = { height: chain.tip };
    else if ((m = /^\/headers\/(\d+)\/(\d+)$/.exec(path))) {
      const headers = chain.headers.slice(Number(m[1]), Number(m[1]) + Number(m[2]));
      body = { headers: change.headers ? change.headers(headers, Number(m[1])) : headers };
    } else if ((m = /^\/proof\/tx\/([0-9a-f]+)$/.exec(path))) body = chain.proofs[m[1]] ?? { ok: false, error: 'unknown transaction' };
    return body ? new Response(JSON.stringify(body)) : new Response('{}', { status: 404 });
  };
  return { fetch, seen };
}

test('a chain mined at the release limit verifies, and its proofs check', async () => {
  const chain = JSON.parse(readFileSync(join(here, 'release_chain.json'), 'utf8'));
  for (const h of chain.headers) assert.equal(parseHeader(Buffer.from(h, 'hex')).bits, 0x1e00ffff);
  const { fetch } = fixtureNode(chain);
  const light = lightClient('http://door.test', { fetch, network: RELEASE, anchors: { every: 1000, hashes: chain.hashes }, store: null });
  const tip = await light.syncTail();
  assert.equal(tip.height, chain.tip);

  const funded = await light.checkTx(chain.fund);
  assert.deepEqual([funded.height, funded.index, funded.depth, funded.author], [1, 1, chain.tip, null]);
  const one = await light.checkTx(chain.oneTx.toUpperCase().replace('0X', '0x'));
  assert.deepEqual([one.height, one.index, one.depth], [3, 0, 1]);
  assert.deepEqual(chain.proofs[chain.oneTx.slice(2)].merkle_branch, []);
});

test('a header of the wrong length is refused', async () => {
  const chain = JSON.parse(readFileSync(join(here, 'release_chain.json'), 'utf8'));
  const { fetch } = fixtureNode(chain, { headers: (list, from) => list.map((h, i) => (from + i === 2 ? h + '00' : h)) });
  const light = lightClient('http://door.test', { fetch, network: RELEASE, anchors: { every: 1000, hashes: chain.hashes }, store: null });
  await assert.rejects(light.syncTail(), { message: 'BAD_HEADER: length' });
});

test('a header with no work behind it is refused at the release limit', async () => {
  const chain = JSON.parse(readFileSync(join(here, 'release_chain.json'), 'utf8'));
  // Another nonce gives another hash, almost surely far above the target.
  const { fetch } = fixtureNode(chain, {
    headers: (list, from) => list.map((h, i) => (from + i === chain.tip ? h.slice(0, 160) + (h.slice(160, 162) === '00' ? '01' : '00') + h.slice(162) : h)),
  });
  const light = lightClient('http://door.test', { fetch, network: RELEASE, anchors: { every: 1000, hashes: chain.hashes }, store: null });
  await assert.rejects(light.syncTail(), { message: `BAD_CHAIN: block ${chain.tip} has no valid proof-of-work` });
});

test('heights on either side of an anchor share one read of the stretch below it', async (t) => {
  const { chainDoor, mine, hashOf } = await import('./chain_door.mjs');
  const LIMIT = Number(profiles.test.powLimitBits);
  const chain = mine([], 2100, (h, prev) => prev + 120, LIMIT);
  const door = await chainDoor(t, chain);
  const anchors = { every: 1000, hashes: [0, 1000, 2000].map((h) => hashOf(chain, h)) };
  // [heights asked in order, the stretch reads they make]
  const cases = [
    [[0, 1000], ['/headers/0/1001']],
    [[1000, 0, 999], ['/headers/0/1001']],
    [[1000, 1001], ['/headers/0/1001', '/headers/1000/1001']],
  ];
  for (const [heights, reads] of cases) {
    const light = lightClient(door.base, { network: profiles.test, anchors, store: null });
    await light.syncTail();
    door.log.length = 0;
    for (const h of heights) assert.equal((await light.headerAt(h)).hash, hashOf(chain, h), `height ${h}`);
    assert.deepEqual(door.headerReads(), reads, heights.join(', '));
  }
});

test('a door forking an honest chain with blocks stamped ahead: refused, and no anchor learned from it', async (t) => {
  const { chainDoor, mine, memoryStore, hashOf } = await import('./chain_door.mjs');
  const LIMIT = Number(profiles.test.powLimitBits);
  // Honest: fast blocks first raise the difficulty well above the limit, then two minutes each.
  const honest = mine([], 121, (h, prev) => prev + (h <= 40 ? 15 : 120), LIMIT);
  const longer = mine(honest, 200, (h, prev) => prev + 120, LIMIT);
  const fork = (timeOf, count = 400) => mine(honest.slice(0, 100), count, timeOf, LIMIT, 1);
  const ahead = fork((h, prev) => prev + 1440);
  const median = (chain) => chain.slice(-11).map((b) => b.time).sort((a, b) => a - b)[5];
  // (only a few: blocks with no solve time get harder to mine by the rule)
  const warped = fork((h, prev, chain) => median(chain), 3);
  const tipTime = honest[120].time;
  const farAhead = ahead[499].time;
  const ms = (s) => s * 1000 + 500;

  const doors = {};
  for (const [name, chain] of Object.entries({ honest, longer, ahead, warped })) doors[name] = await chainDoor(t, chain);
  const firstTooFar = ahead.findIndex((b) => b.time > tipTime + 60 + 7200);
  const cases = [
    // [what, door, witnesses, clock (s), the verified height or the refusal, anchors learned]
    ['stamped 1,440 s apart, ahead of the clock', 'ahead', [], tipTime + 60,
      `BAD_CHAIN: block ${firstTooFar} is stamped more than two hours ahead of this computer's clock`, []],
    ['stamped at the median of the eleven before', 'warped', [], farAhead,
      "BAD_CHAIN: block 100 isn't stamped after the median time of the eleven before it", []],
    ['within a clock far ahead, one door alone', 'ahead', [], farAhead, 499, []],
    ['within a clock far ahead, the own node honest', 'ahead', ['honest'], farAhead, 'BAD_CHAIN: another source shows a chain with more work', []],
    ['the honest door, the forger as a witness', 'honest', ['ahead'], farAhead, 120, []],
    ['a deep honest chain, one door alone', 'longer', [], farAhead, 320, []],
    ['a deep honest chain, a second source agreeing', 'longer', ['ahead', 'honest'], farAhead, 320, [20, 40, 60, 80, 100, 120]],
  ];
  for (const [what, door, witnesses, clock, expect, learned] of cases) {
    const store = memoryStore();
    const light = lightClient(doors[door].base, {
      network: profiles.test, anchors: { every: 20, hashes: [hashOf(honest, 0)] }, store,
      now: () => ms(clock), witnesses: witnesses.map((w) => doors[w].base),
    });
    if (typeof expect === 'string') await assert.rejects(light.syncTail(), { message: expect }, what);
    else assert.equal((await light.syncTail()).height, expect, what);
    assert.deepEqual(light.anchors().hashes.slice(1), learned.map((h) => hashOf(longer, h)), what);
    assert.equal(store.map.size, learned.length ? 1 : 0, what);
  }
});

test('the fast difficulty rule and its header hash give the plain answers', async () => {
  const { expectedBitsFast } = await import('../light.js');
  const { headerHasher } = await import('../header-hash.js');
  const headerHashInto = headerHasher();
  const { blockHash } = await import('../light.js');
  const LIMIT = 0x1e00ffff;
  const run = (n, time, bits) => Array.from({ length: n }, (_, i) => ({ time: time(i), bits: bits(i) }));
  const cases = [
    ['steady', run(45, (i) => 1_700_000_000n + 120n * BigInt(i), () => 0x1d7fffff)],
    ['fast blocks', run(45, (i) => 1_700_000_000n + 30n * BigInt(i), () => 0x1d7fffff)],
    ['changing bits', run(45, (i) => 1_700_000_000n + 100n * BigInt(i), (i) => 0x1d7fffff - i * 977)],
    ['decreasing times', run(45, (i) => 1_700_000_000n - 50n * BigInt(i), (i) => (i % 2 ? 0x1c7fffff : 0x1d00ffff))],
    ['times at and above 2^53', run(45, (i) => 2n ** 53n - 20n + 7n * BigInt(i), () => 0x1d7fffff)],
    ['gaps beyond the clamp', run(45, (i) => 1_700_000_000n + 5000n * BigInt(i), () => 0x1e00ffff)],
    ['a trimmed run of 12', run(12, (i) => 1_700_000_000n + 90n * BigInt(i), () => 0x1d7fffff)],
    ['bits above the limit in the window', run(45, (i) => 1_700_000_000n + 120n * BigInt(i), (i) => (i === 3 ? 0x1e7fffff : 0x1d7fffff))],
    ['an invalid parent', run(45, (i) => 1_700_000_000n + 120n * BigInt(i), (i) => (i === 44 ? 0x1d800000 : 0x1d7fffff))],
  ];
  for (const [what, before] of cases) {
    for (const height of [before.length, 30, 2, 1]) {
      const w = before.slice(-Math.min(before.length, height));
      let plain;
      try {
        plain = expectedBits(height, w, LIMIT);
      } catch (e) {
        plain = e.message;
      }
      const numbers = w.map((h) => (h.time < 2n ** 53n ? Number(h.time) : h.time));
      let fast;
      try {
        fast = expectedBitsFast(height, numbers, w.map((h) => h.bits), w.length, LIMIT);
      } catch (e) {
        fast = e.message;
      }
      assert.equal(fast, plain, `${what} at height ${height}`);
    }
  }
  // The header hash against the general hasher, over headers of every byte value.
  for (let k = 0; k < 64; k++) {
    const raw = Uint8Array.from({ length: 84 }, (_, i) => (i * 31 + k * 97) & 255);
    assert.deepEqual(headerHashInto(raw, 0, new Uint8Array(32), 0), blockHash(raw));
  }
});

test('a sync handed a pause calls it every few hundred headers, and answers as without one', async (t) => {
  const { chainDoor, mine, hashOf } = await import('./chain_door.mjs');
  const chain = mine([], 2100, (h, prev) => prev + 120, Number(profiles.test.powLimitBits));
  const door = await chainDoor(t, chain);
  const anchors = { every: 1000, hashes: [hashOf(chain, 0)] };
  const plain = await lightClient(door.base, { network: profiles.test, anchors, store: null }).syncTail();
  let pauses = 0;
  const paused = await lightClient(door.base, { network: profiles.test, anchors, store: null, pause: async () => pauses++ }).syncTail();
  assert.deepEqual(paused, plain);
  assert.equal(plain.height, 2099);
  // Two pages of headers: one pause at their end would leave a page's checking in one task.
  assert.ok(pauses >= 8, `${pauses} pauses over 2,100 headers`);
});

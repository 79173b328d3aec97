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

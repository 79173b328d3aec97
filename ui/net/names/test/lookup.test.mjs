// Where a replayed name leads, and how typed text becomes a name; the reads themselves are
// tested against the stand-in node in tests/e2e/lookup.test.mjs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { nameReader, normalName } from '../lookup.js';

const owner = '0x' + 'aa'.repeat(20);
const other = '0x' + 'bb'.repeat(20);
const SITE = 'ipfs://b' + 'c'.repeat(58);
const held = (extra = {}) => ({ name: 'x', owner, claimId: '0x01', height: 40000, effectiveHeight: 40000, locked: false, paidThroughEpoch: 9999, ...extra });
const via = 'https://door.example';
const page = (addr) => `http://localhost:8790/?node=${encodeURIComponent(via)}#/p/${addr}`;

test('typed text becomes a name', () => {
  const cases = [
    [' Web+Zel://Alice.zel', 'alice'], ['web+zel:alice', 'alice'], ['alice/', 'alice'], ['alice.zel/', 'alice.zel'],
    ['WEB+ZEL://bob//', 'bob'], ['', ''],
  ];
  for (const [text, name] of cases) assert.equal(normalName(text), name, text);
});

test('where a name leads, by its state and profile', () => {
  const { opened } = nameReader({ fetch: () => Promise.reject(new Error('no network in this test')) });
  const cases = [
    ['absent', {}, { why: 'Nobody holds x.', free: true }],
    ['reserved', { zel: held() }, { why: 'Nobody holds zel.', free: true }, 'zel'],
    ['pending', { x: { ...held(), pending: true, finalizeBy: 40028 } }, { why: 'x is being registered, and isn\'t ready yet.' }],
    ['lapsed', { x: held({ expired: true }) }, { why: 'Nobody holds x now: its year ran out.', free: false }],
    ['site and url', { x: held({ profile: { contenthash: SITE, url: 'https://x.example' } }) }, { open: SITE }],
    ['url only', { x: held({ profile: { url: 'https://x.example/a?b' } }) }, { open: 'https://x.example/a?b' }],
    ['a short cid is no site', { x: held({ profile: { contenthash: 'ipfs://b' + 'c'.repeat(49), url: 'https://x.example' } }) }, { open: 'https://x.example' }],
    ['a blank in the url', { x: held({ profile: { url: 'https://x.example/a b' } }) }, { open: page(owner), page: owner, node: via }],
    ['http is no url', { x: held({ profile: { url: 'http://x.example' } }) }, { open: page(owner) }],
    ['neither, with an nset address', { x: held({ addr: other }) }, { open: page(other), page: other, node: via }],
  ];
  for (const [what, names, want, name = 'x'] of cases) {
    const got = opened(name, names, via);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, `${what}: ${k}`);
    if (got.open) assert.deepEqual([got.name, got.owner, got.until, got.via], [name, owner, 9999, via], what);
  }
});

test('a name that is also an object key is free while nobody holds it', async () => {
  const routes = {
    '/health': { height: 100, peer_count: 1, best_peer_height: 100 },
    '/tip': { height: 100 },
    '/name-history/': { scopedReplaySufficient: true, events: [] },
  };
  const fetch = async (url) => {
    const hit = Object.keys(routes).find((k) => String(url).includes(k));
    return hit ? new Response(JSON.stringify(routes[hit]), { headers: { 'content-type': 'application/json' } }) : new Response('', { status: 404 });
  };
  const r = nameReader({ fetch, node: 'http://127.0.0.1:1' });
  for (const name of ['constructor']) {
    const got = await r.readName(name);
    assert.deepEqual([got.st, got.free], [null, true], name);
    assert.equal((await r.lookup(name)).why, `Nobody holds ${name}.`, name);
  }
});

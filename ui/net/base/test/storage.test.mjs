// The storage as the window uses it: bytes counted as the web view counts them, the caches'
// shares within one budget, and the person's records first: a record the storage refuses makes
// the caches give way, in their order, and only what still doesn't fit is refused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { CACHES, CACHE_BUDGET, STORAGE_QUOTA, cacheOf, entryBytes, keptStorage, storedBytes } from '../storage.js';
import { quotaStorage, WEBVIEW_QUOTA } from '../../../main/test/fakes.mjs';

test('bytes as the web view counts them: one a character up to U+00FF, two for every one past it', () => {
  for (const [text, bytes] of [
    ['', 0],
    ['abc', 3],
    ['caf\u00e9', 4], // é is U+00E9: still one byte a character
    ['\u00ff\u00ff', 2],
    ['\u2019', 2],
    ['it\u2019s', 8], // one curly apostrophe: the whole text two bytes a character
    ['\u{1F600}', 4], // a character outside the first plane is two UTF-16 units
  ])
    assert.equal(storedBytes(text), bytes, JSON.stringify(text));
  assert.equal(entryBytes('zel.face.x', 'it\u2019s'), 10 + 8, 'the key counted too');
  assert.equal(STORAGE_QUOTA, WEBVIEW_QUOTA);
  assert.equal(CACHE_BUDGET, CACHES.reduce((n, c) => n + c.bytes, 0));
  assert.ok(CACHE_BUDGET <= STORAGE_QUOTA * 0.4, `the caches' budget ${CACHE_BUDGET} leaves most of it to the person`);
  for (const [key, cache] of [
    ['zel.face.bafy', 'zel.face.'],
    ['quorvel.sites.list', 'quorvel.sites.'],
    ['quorvel.lrecs', 'quorvel.lrecs'],
    ['zel.pending.zel.pages', 'zel.pending.'],
    ['zel.anchors.0011', 'zel.anchors.'],
  ])
    assert.equal(cacheOf(key)?.prefix, cache, key);
  for (const key of ['quorvel.reg', 'quorvel.sending', 'quorvel.lout', 'quorvel.letters', 'quorvel.allowed', 'quorvel.keptPages', 'quorvel.inflight'])
    assert.equal(cacheOf(key), null, key);
});

test("a record the storage refuses makes the caches give way, in their order, until it fits", () => {
  const raw = quotaStorage(10_000);
  const s = keptStorage(raw);
  assert.equal(keptStorage(s), s, 'wrapped once');
  s.setItem('zel.face.a', 'f'.repeat(3000));
  s.setItem('quorvel.lrecs', 'r'.repeat(3000));
  s.setItem('quorvel.reg', 'x'.repeat(3000));
  assert.equal(s.cachesBytes(), 10 + 3000 + 13 + 3000);
  // Room enough: nothing gives way.
  s.setItem('quorvel.reg', 'x'.repeat(3500));
  assert.ok(raw.getItem('zel.face.a') && raw.getItem('quorvel.lrecs'));
  // The faces go first, and are enough.
  s.setItem('quorvel.reg', 'x'.repeat(5000));
  assert.equal(raw.getItem('zel.face.a'), null);
  assert.ok(raw.getItem('quorvel.lrecs'));
  // Then the letter records too.
  s.setItem('quorvel.reg', 'x'.repeat(9000));
  assert.equal(raw.getItem('quorvel.lrecs'), null);
  assert.equal(raw.getItem('quorvel.reg').length, 9000);
  // Nothing left to give way: refused as the storage refuses, what was there stands.
  assert.throws(() => s.setItem('quorvel.reg', 'x'.repeat(10_000)), { name: 'QuotaExceededError' });
  assert.equal(raw.getItem('quorvel.reg').length, 9000);
  // A cache never makes another give way: it makes room among its own entries.
  assert.throws(() => s.setItem('zel.face.b', 'f'.repeat(2000)), { name: 'QuotaExceededError' });
});

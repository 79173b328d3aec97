import test from 'node:test';
import assert from 'node:assert/strict';
import { sha256 } from '@noble/hashes/sha2.js';
import { sha256Hasher } from '../sha256.js';
import { toHex } from '../bytes.js';

const bytes = (n, seed) => Uint8Array.from({ length: n }, (_, i) => (i * 31 + seed * 7 + 0x80) & 255);

test('digests match the well-known library across the padding boundaries, on one reused hasher', () => {
  const h = sha256Hasher();
  // Lengths where the padding takes one block or spills into a second; long before short, so
  // a reused tail that kept old bytes would show.
  for (const n of [200, 0, 1, 55, 56, 63, 64, 65, 119, 120, 127, 128, 129, 300, 3]) {
    const data = bytes(n, n);
    assert.equal(toHex(h.digest(data)), toHex(sha256(data)), `${n} bytes`);
  }
  assert.equal(toHex(h.digest(new TextEncoder().encode('abc'))), 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad');
});

test('a prefix of a larger buffer is hashed, not the whole buffer', () => {
  const h = sha256Hasher();
  const data = bytes(180, 1);
  for (const n of [0, 55, 64, 120, 179]) assert.equal(toHex(h.digest(data, n)), toHex(sha256(data.subarray(0, n))), `${n} of 180`);
});

test('one buffer written over between digests: each digest is of what it holds then', () => {
  const h = sha256Hasher();
  const buffer = new Uint8Array(300);
  for (const [n, seed] of [[250, 1], [70, 2], [250, 3], [0, 4], [130, 5], [64, 6], [129, 7]]) {
    buffer.set(bytes(n, seed));
    assert.equal(toHex(h.digest(buffer, n)), toHex(sha256(bytes(n, seed))), `${n} bytes, written ${seed}`);
  }
  const other = bytes(200, 8);
  assert.equal(toHex(h.digest(other, 200)), toHex(sha256(other)), 'then another buffer');
  buffer.set(bytes(200, 9));
  assert.equal(toHex(h.digest(buffer, 200)), toHex(sha256(bytes(200, 9))), 'and the first again');
});

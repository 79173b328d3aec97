// The one propose ask: its hash of the text, its expiry from the tip, and what callers change.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sha256 } from '@noble/hashes/sha2.js';
import { proposeAsk, proposeApp } from '../propose.js';
import { RECORD_FEE } from '../fees.js';

test('a propose ask: the text hashed twice, ten million epochs past the tip, a record fee', () => {
  const text = 'ipfs://bafy é';
  const ask = proposeAsk('zel.test', text, 299);
  assert.deepEqual(ask, {
    app: { kind: 'propose', domain: 'zel.test', uri: text, payloadHash: sha256(sha256(new TextEncoder().encode(text))), expiresEpoch: 10_000_009n },
    fee: RECORD_FEE,
    burn: 0n,
  });
  assert.equal(proposeApp('d', 'x', { height: 300 }).expiresEpoch, 10_000_010n, 'a tip object');
  const hash = new Uint8Array(32).fill(7);
  assert.deepEqual(proposeAsk('d', 'x', 0, { payloadHash: hash, fee: 5n, burn: 9n }), { app: proposeApp('d', 'x', 0, hash), fee: 5n, burn: 9n });
});

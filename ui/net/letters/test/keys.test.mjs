// Letter keys, diary secrets and the derived values: known answers, and ML-KEM through them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { hex, toHex } from '../../base/bytes.js';
import { seal } from '../seal.js';
import { A, B, L, V } from './letters-fixture.mjs';

test('letter keys, diary secrets and derived values match the known answers', async () => {
  for (const [keys, want] of [
    [L.letterKeys(V.keyA), V.keys2],
    [L.letterKeys3(V.secretA), V.keys3],
  ]) {
    assert.equal(toHex(keys.x25519.secretKey), want.x25519Secret);
    assert.equal(toHex(keys.x25519.publicKey), want.x25519Public);
    assert.equal(toHex(keys.self), want.self);
    // bytes 32-95 are d ‖ z of the deterministic ML-KEM key generation
    assert.deepEqual(keys.mlkem.publicKey, ml_kem768.keygen(hex(want.mlkemSeed)).publicKey);
    assert.equal(keys.mlkem.publicKey.length, 1184);
  }
  assert.equal(L.letterKeys(V.keyA).v, 2);
  assert.equal(L.letterKeys3(V.secretA).v, 3);
  assert.equal(toHex(L.diary(B).secret), toHex(L.diarySecret(V.keyB, 2)));
  assert.equal(toHex(L.diarySecret(V.keyA, 2)), V.diary2);
  assert.equal(toHex(L.diarySecret(V.secretA, 3)), V.diary3);

  const o = V.opening;
  const X = hex(o.X);
  const K = hex(o.K);
  assert.equal(toHex(L.openingTag(X, null, 2)), o.tag2);
  assert.equal(toHex(L.openingTag(X, K, 3)), o.tag3);
  assert.equal(toHex(L.conversationSecret(X, K, o.id, V.addressA.toUpperCase().replace('0X', '0x'), V.addressB, 2)), o.secret2);
  assert.equal(toHex(L.conversationSecret(X, K, o.id, V.addressA, V.addressB, 3)), o.secret3);
  assert.equal(toHex(await seal(hex(V.keys2.self), hex(o.secret2 + V.addressB.slice(2)), hex(o.selfNonce))), o.selfPart);
  assert.equal(toHex(L.noteKey(hex(V.notes.secret))), V.notes.noteKey);
  assert.equal(toHex(L.noteTag(hex(V.notes.secret), hex(V.notes.tagNonce))), V.notes.noteTag);
});

test('ML-KEM round trip and implicit rejection through letter keys', () => {
  const keys = L.letterKeys3(A.secret);
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(keys.mlkem.publicKey);
  assert.equal(cipherText.length, 1088);
  assert.deepEqual(ml_kem768.decapsulate(cipherText, keys.mlkem.secretKey), sharedSecret);
  const bad = cipherText.slice();
  bad[500] ^= 1;
  const other = ml_kem768.decapsulate(bad, keys.mlkem.secretKey);
  assert.equal(other.length, 32);
  assert.notDeepEqual(other, sharedSecret);
});

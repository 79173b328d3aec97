// Signature digests, scriptSigs, addresses and key material against independent answers;
// the readers of signatures on malformed input; post-quantum signing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { slh_dsa_sha2_128s } from '@noble/post-quantum/slh-dsa.js';
import { hex, toHex, concat } from '../../base/bytes.js';
import { parseTx, encodeTx } from '../tx.js';
import { profiles } from '../../base/settings.js';
import * as K from '../signatures.js';
import { V, NET, fromVector } from '../../test/vectors.mjs';

test('the vectors were made with the test profile\'s network identifier', () => {
  assert.equal(V.network, NET.networkId);
});

test('digest, 99-byte scriptSig and address match the known answers', () => {
  const s = K.classicSigner(V.key);
  assert.equal(toHex(s.pub33), V.pub33);
  assert.equal(s.address, V.address);
  for (const v of V.txs) {
    const tx = fromVector(v.tx);
    assert.equal(toHex(K.sigHash(tx, NET)), v.sigHash, v.name);
    const signed = K.signTx(tx, s, NET);
    for (const i of signed.inputs) assert.equal(toHex(i.scriptSig), v.scriptSig, `${v.name}: every input the same`);
    assert.equal(toHex(encodeTx(signed)), v.signed);
    assert.equal(K.classicAuthor(signed, NET), V.address);
    assert.equal(K.signer(parseTx(hex(v.signed)), NET), V.address);
    // The digest carries the network: under the other profile nobody signed it.
    assert.equal(K.classicAuthor(signed, profiles.release), null);
  }
});

test('HKDF seed, RFC 5869 vectors, key commitment and post-quantum address', () => {
  assert.equal(toHex(K.signingSeed(V.hkdf.secret)), V.hkdf.seed);
  for (const r of V.rfc5869) assert.equal(toHex(hkdf(sha256, hex(r.ikm), hex(r.salt), hex(r.info), r.length)), r.okm);
  const pub = hex(V.keys.pqPublicKey);
  assert.equal(toHex(K.keyCommitment(pub)), V.keys.commitment);
  assert.equal(K.newAddress(pub), V.keys.newAddress);
  assert.throws(() => K.newAddress(new Uint8Array(33)), { code: 'BAD_KEY', message: 'bad key' });
});

test('malformed scriptSigs give none and never throw', () => {
  const v = V.txs[0];
  const good = hex(v.scriptSig);
  const tx = fromVector(v.tx);
  const highS = (() => {
    const sig = secp256k1.Signature.fromBytes(good.subarray(1, 65), 'compact');
    const flipped = new secp256k1.Signature(sig.r, secp256k1.Point.CURVE().n - sig.s).toBytes('compact');
    return concat(Uint8Array.of(64), flipped, good.subarray(65));
  })();
  const bad = [
    ['empty', new Uint8Array(0)],
    ['98 bytes', good.subarray(0, 98)],
    ['first byte not 64', Uint8Array.of(63, ...good.subarray(1))],
    ['byte 65 not 33', (() => { const b = good.slice(); b[65] = 32; return b; })()],
    ['not a point', (() => { const b = good.slice(); b[66] = 7; return b; })()],
    ['zero signature', concat(Uint8Array.of(64), new Uint8Array(64), good.subarray(65))],
    ['high S', highS],
    ['wrong key', concat(good.subarray(0, 66), secp256k1.getPublicKey(hex('02'.repeat(32)), true))],
    ['a post-quantum script that is too short', Uint8Array.of(1, ...new Uint8Array(100))],
  ];
  for (const [name, script] of bad) {
    const t = { ...tx, inputs: tx.inputs.map((i) => ({ ...i, scriptSig: script })) };
    assert.equal(K.classicAuthor(t, NET), null, name);
    assert.equal(K.signer(parseTx(encodeTx(t)), NET), null, name);
    assert.equal(K.pqAuthorKey(t, NET), null, name);
  }
  assert.equal(K.classicAuthor({ inputs: [] }, NET), null);
  assert.equal(K.classicAuthor(null, NET), null);
  assert.equal(K.signer(undefined, NET), null);
});

test('a post-quantum signature over 3 inputs is 7,889/1/1 bytes and needs its context', () => {
  const secret = V.hkdf.secret;
  const s = K.pqSigner(secret, V.address);
  const base = fromVector(V.txs[0].tx);
  const tx = { ...base, inputs: [...base.inputs, { ...base.inputs[0], vout: 9 }] };
  const signed = K.signTx(tx, s, NET);
  assert.deepEqual(signed.inputs.map((i) => i.scriptSig.length), [7889, 1, 1]);
  assert.deepEqual([...signed.inputs[1].scriptSig], [2]);
  assert.equal(toHex(K.pqAuthorKey(signed, NET)), toHex(s.publicKey));
  assert.equal(K.classicAuthor(signed, NET), null);
  const script = signed.inputs[0].scriptSig;
  const digest = K.sigHash(tx, NET);
  assert.equal(slh_dsa_sha2_128s.verify(script.subarray(33), digest, s.publicKey), false, 'no context');
  assert.equal(slh_dsa_sha2_128s.verify(script.subarray(33), digest, s.publicKey, { context: new TextEncoder().encode('zel/tx/v1') }), true);
  assert.equal(K.pqAuthorKey(signed, profiles.release), null);
  assert.equal(K.signingKeyWorks(secret), true);
  assert.equal(K.signingKeyWorks('0x12'), false);
  assert.deepEqual(K.signingKey(secret.toUpperCase().replace('0X', '0x')).publicKey, s.publicKey, 'the same key from either case');
});

test('the command-line key and new key material', () => {
  const line = K.commandLineKey(V.hkdf.secret, V.address.toUpperCase().replace('0X', '0x'));
  assert.equal(line, `0x${V.hkdf.seed}@${V.address}`);
  assert.match(line, /^0x[0-9a-f]{96}@0x[0-9a-f]{40}$/);
  const n = K.newKey();
  assert.equal(K.classicSigner(n.key).address, n.address);
  assert.match(n.secret, /^0x[0-9a-f]{64}$/);
  assert.match(K.newSalt(), /^[0-9a-f]{64}$/);
});

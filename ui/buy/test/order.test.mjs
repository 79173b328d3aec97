// Hashes and signatures of the buying module against answers computed apart (vectors.py:
// pycryptodome's Keccak and python-ecdsa), and checked again with viem's own recovery.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { hashMessage, hashTypedData, recoverAddress, recoverMessageAddress, recoverTypedDataAddress } from 'viem';
import { privateKeyToAccount } from 'viem/accounts';
import { hex, toHex } from '../../net/base/bytes.js';
import { classicSigner } from '../../net/chain/signatures.js';
import { canonicalize, hashObject } from '../market.js';
import * as O from '../order.js';
import { prove } from '../../net/wallet/asks.js';
import { proofDigest } from './fakes/maker.mjs';

const V = JSON.parse(readFileSync(new URL('./vectors.json', import.meta.url), 'utf8'));
const account = privateKeyToAccount(V.key);
const big = (m) => Object.fromEntries(Object.entries(m).map(([k, v]) => [k, /^[0-9]+$/.test(v) ? BigInt(v) : v]));

test('the key is one account on both sides: Ethereum and ZEL addresses', () => {
  assert.equal(account.address.toLowerCase(), V.ethAddress);
  assert.equal(classicSigner(V.key).address, V.zelAddress);
});

test('canonical text and object hash match the known answers', () => {
  for (const c of V.canonical) {
    assert.equal(canonicalize(c.object), c.text);
    assert.equal(hashObject(c.object), c.hash);
  }
});

test('the order: EIP-712 digest and signature match, and viem recovers the buyer', async () => {
  const message = big(V.order.message);
  const typed = O.orderTypedData(message, V.settlement, 1);
  assert.equal(O.orderHash(message, V.settlement, 1), V.order.digest);
  assert.equal(hashTypedData(typed), V.order.digest);
  const sig = await account.signTypedData(typed);
  assert.equal(sig, V.order.signature);
  assert.equal((await recoverTypedDataAddress({ ...typed, signature: sig })).toLowerCase(), V.ethAddress);
});

test('the permit: digest and signature match, and its parts split as r, s and v', async () => {
  const m = big(V.permit.message);
  const typed = O.permitTypedData({ name: V.permit.name, version: V.permit.version, usdc: V.usdc, ...m });
  assert.equal(hashTypedData(typed), V.permit.digest);
  const sig = await account.signTypedData(typed);
  assert.equal(sig, V.permit.signature);
  const { r, s, v } = O.splitSignature(sig);
  assert.equal(r + s.slice(2) + v.toString(16), V.permit.signature);
  assert.ok(v === 27 || v === 28);
  assert.equal((await recoverTypedDataAddress({ ...typed, signature: sig })).toLowerCase(), V.ethAddress);
});

test('an EIP-191 message over 32 raw bytes: hash and signature match', async () => {
  assert.equal(hashMessage({ raw: V.eip191.raw }), V.eip191.digest);
  const sig = await account.signMessage({ message: { raw: V.eip191.raw } });
  assert.equal(sig, V.eip191.signature);
  assert.equal((await recoverMessageAddress({ message: { raw: V.eip191.raw }, signature: sig })).toLowerCase(), V.ethAddress);
});

test('the proof of the ZEL address: digest, public key and low-S signature with 27 + recovery', async () => {
  assert.equal('0x' + toHex(proofDigest(V.proof.authHash)), V.proof.digest);
  const proof = prove(V.key, V.proof.authHash);
  assert.deepEqual(proof, { pubKey: V.proof.pubKey, sig: V.proof.sig });
  // Recovered by viem as an Ethereum signature of the raw digest, it names the buyer.
  assert.equal((await recoverAddress({ hash: V.proof.digest, signature: proof.sig })).toLowerCase(), V.ethAddress);
  const s = BigInt('0x' + proof.sig.slice(66, 130));
  assert.ok(s <= secp256k1.Point.CURVE().n / 2n, 'low S');
});

test('compact bits to the maximum target: target x 4 / 3', () => {
  for (const [bits, target] of [
    [0x1e00ffff, 0xffffn << 216n],
    [0x207fffff, 0x7fffffn << 232n],
    [0x1d00ffff, 0xffffn << 208n],
    [0x03123456, 0x123456n],
    [0x02123456, 0x1234n],
  ])
    assert.equal(O.maxTargetOf(bits), (target * 4n) / 3n, bits.toString(16));
  const header = new Uint8Array(84);
  new DataView(header.buffer).setUint32(76, 0x207fffff, true);
  assert.equal(O.headerBits(toHex(header)), 0x207fffff);
  assert.throws(() => O.headerBits('00'), /BAD_HEADER/);
  assert.throws(() => O.maxTargetOf(0x1e80ffff), /BAD_HEADER/, 'a negative mantissa is no target');
});

test('where the maker pays: the ZEL address and 12 zero bytes', () => {
  assert.equal(O.zelScriptHash(V.zelAddress), V.order.message.sellerZelScriptHash);
  assert.equal(hex(O.zelScriptHash(V.zelAddress)).length, 32);
});

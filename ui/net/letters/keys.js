// The person's letter keys, of both generations, and the values derived from them and from a
// conversation's secret. A wallet here is its key, and its secret when it has one.
import { x25519 } from '@noble/curves/ed25519.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { concat, hexBytes, utf8 } from '../base/bytes.js';
import { classicSigner } from '../chain/signatures.js';
import { derive } from './seal.js';
import { NetError } from '../base/errors.js';

const ADDRESS_RE = /^0x[0-9a-f]{40}$/;
const SALT = utf8('zel.letters');

// ---- the person's key material ----

// A bare key text counts as a wallet without a secret.
export function walletOf(w) {
  if (typeof w === 'string') return { key: w, secret: null };
  return { key: w?.key, secret: w?.secret || null };
}
export const addressOfWallet = (w) => classicSigner(w.key).address;

function bytes32(text) {
  const b = hexBytes(text);
  if (b.length !== 32) throw new NetError('BAD_KEY', 'bad key');
  return b;
}

export function lower(address) {
  const a = String(address ?? '').toLowerCase();
  if (!ADDRESS_RE.test(a)) throw new NetError('BAD_ADDRESS');
  return a;
}

function keysFrom(ikm, v) {
  const okm = derive(ikm, SALT, v, 'keys', 128);
  const xSecret = okm.slice(0, 32);
  const kem = ml_kem768.keygen(okm.slice(32, 96));
  return {
    v,
    x25519: { secretKey: xSecret, publicKey: x25519.getPublicKey(xSecret) },
    mlkem: { secretKey: kem.secretKey, publicKey: kem.publicKey },
    self: okm.slice(96, 128),
  };
}

export const letterKeys = (key) => keysFrom(bytes32(key), 2);
export const letterKeys3 = (secret) => keysFrom(bytes32(secret), 3);

export const keysOfWallet = (w) => (w.secret ? letterKeys3(w.secret) : letterKeys(w.key));

// ---- derived values ----

export const openingTag = (X, K, v) => (v === 3 ? derive(concat(X, K), null, 3, 'opening tag', 9) : derive(X, null, 2, 'opening tag', 9));

export const conversationSecret = (X, K, id, opener, other, v) =>
  derive(concat(X, K), utf8(id), v, `conversation ${String(opener).toLowerCase()} ${String(other).toLowerCase()}`, 32);

export const noteKey = (secret) => derive(secret, null, 2, 'note', 32);
export const noteTag = (secret, nonce) => derive(secret, nonce, 2, 'note tag', 9);

export const diarySecret = (ikm, v) => derive(bytes32(ikm), SALT, v, 'diary', 32);

// What letters share for sealing: base64url, labelled HKDF, fresh randomness and AES-256-GCM
// through Web Crypto (12-byte nonce, 16-byte tag).
import { sha256 } from '@noble/hashes/sha2.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { concat, utf8 } from '../base/bytes.js';
import { NetError } from '../base/errors.js';

export const NONCE = 12;
const GCM_TAG = 16;

// Every sealed item gets its own nonce from here; tests hand in their own `random`.
export const randomBytes = (n) => globalThis.crypto.getRandomValues(new Uint8Array(n));

export function b64u(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  // Every frame of a letter passes here: plain string calls, not regular expressions.
  const b = btoa(s);
  let end = b.length;
  while (end > 0 && b.charCodeAt(end - 1) === 61) end--;
  return b.slice(0, end).replaceAll('+', '-').replaceAll('/', '_');
}

// Read with or without padding; anything else throws.
export function fromB64u(text) {
  const t = String(text);
  if (!/^[A-Za-z0-9_-]*={0,2}$/.test(t)) throw new NetError('BAD_BASE64');
  const bare = t.replace(/=+$/, '');
  if (bare.length % 4 === 1) throw new NetError('BAD_BASE64');
  const bin = atob(bare.replace(/-/g, '+').replace(/_/g, '/'));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// "zel.letters/v" + generation + " " + purpose
export const label = (v, purpose) => utf8(`zel.letters/v${v} ${purpose}`);

// HKDF-SHA-256 under a label; a missing salt is the all-zero one.
export const derive = (ikm, salt, v, purpose, n) => hkdf(sha256, ikm, salt ?? undefined, label(v, purpose), n);

// A key imported once serves every frame sealed or opened with it; `seal` and `unseal` take it
// in place of the raw bytes.
export const aesKey = (raw, use) => globalThis.crypto.subtle.importKey('raw', raw, { name: 'AES-GCM' }, false, [use]);
const keyFor = (k, use) => (k instanceof Uint8Array ? aesKey(k, use) : k);

// nonce ‖ AES-GCM(plain). With a key already imported the call goes out before `seal` returns,
// so work its caller does next overlaps the sealing.
export function seal(rawKey, plain, nonce) {
  const sealWith = (key) =>
    globalThis.crypto.subtle
      .encrypt({ name: 'AES-GCM', iv: nonce, tagLength: 128 }, key, plain)
      .then((ct) => concat(nonce, new Uint8Array(ct)));
  return rawKey instanceof Uint8Array ? aesKey(rawKey, 'encrypt').then(sealWith) : sealWith(rawKey);
}

// The plain bytes of nonce ‖ AES-GCM, or null: a wrong key and a tampered piece read the same.
export async function unseal(rawKey, sealed) {
  if (!(sealed instanceof Uint8Array) || sealed.length < NONCE + GCM_TAG) return null;
  try {
    const key = await keyFor(rawKey, 'decrypt');
    const plain = await globalThis.crypto.subtle.decrypt(
      { name: 'AES-GCM', iv: sealed.subarray(0, NONCE), tagLength: 128 },
      key,
      sealed.subarray(NONCE),
    );
    return new Uint8Array(plain);
  } catch {
    return null;
  }
}

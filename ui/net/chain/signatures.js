// Signatures and key material: the signature digest, classic and post-quantum scriptSigs,
// addresses, signers and the wallet's keys. Pure: nothing here keeps a secret once it returns.
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { ripemd160 } from '@noble/hashes/legacy.js';
import { hkdf } from '@noble/hashes/hkdf.js';
import { randomBytes } from '@noble/hashes/utils.js';
import { slh_dsa_sha2_128s } from '@noble/post-quantum/slh-dsa.js';
import { concat, equalBytes, hexBytes, to0x, toHex, utf8 } from '../base/bytes.js';
import { strippedTx } from './tx.js';
import { networkId, defaultNetwork } from '../base/settings.js';
import { NetError } from '../base/errors.js';

const SIG_CONTEXT = utf8('zel/tx/v1');
const CLASSIC_LEN = 99;
const PQ_PUB = 32;
const PQ_SIG = 7856;
const PQ_LEN = 1 + PQ_PUB + PQ_SIG;

const SIG_TAG = sha256(utf8('ZEL_SIG_V1'));
const KEY_TAG = sha256(utf8('ZEL/key/v1'));

export function sigHashOfStripped(stripped, net = defaultNetwork) {
  const t = sha256(concat(SIG_TAG, SIG_TAG, stripped, networkId(net)));
  return sha256(sha256(t));
}
export const sigHash = (tx, net = defaultNetwork) => sigHashOfStripped(strippedTx(tx), net);

const hash160 = (b) => ripemd160(sha256(b));
export const addressOfPub = (pub33) => to0x(hash160(pub33));
export function newAddress(pub) {
  if (!(pub instanceof Uint8Array) || pub.length !== PQ_PUB) throw new NetError('BAD_KEY', 'bad key');
  return to0x(hash160(concat(Uint8Array.of(1), pub)));
}

export function classicSigner(key) {
  const secret = hexBytes(key);
  if (secret.length !== 32 || !secp256k1.utils.isValidSecretKey(secret)) throw new NetError('BAD_KEY', 'bad key');
  const pub33 = secp256k1.getPublicKey(secret, true);
  return { kind: 'classic', key: secret, pub33, address: addressOfPub(pub33) };
}

export function signingSeed(secret) {
  const ikm = hexBytes(secret);
  if (ikm.length !== 32) throw new NetError('BAD_KEY', 'bad key');
  return hkdf(sha256, ikm, utf8('zel.sign'), utf8('zel.sign/v1 slh-dsa-sha2-128s'), 48);
}

// Derived afresh each time (about 0.1 s): callers derive once per task and let it go.
export const signingKey = (secret) => slh_dsa_sha2_128s.keygen(signingSeed(secret));

// A post-quantum signer answers for the classic key's address.
export const pqSignerOf = ({ publicKey, secretKey }, address) => ({
  kind: 'pq',
  publicKey,
  secretKey,
  address: String(address).toLowerCase(),
});
export const pqSigner = (secret, address) => pqSignerOf(signingKey(secret), address);

export function keyCommitment(pub) {
  return sha256(concat(KEY_TAG, KEY_TAG, Uint8Array.of(1), pub));
}
export const commitmentOf = (secret) => to0x(keyCommitment(signingKey(secret).publicKey));

export function classicScript(digest, signer) {
  // noble-curves 2.x would hash the digest again unless told not to.
  const sig = secp256k1.sign(digest, signer.key, { prehash: false, lowS: true, format: 'compact' });
  return concat(Uint8Array.of(64), sig, Uint8Array.of(33), signer.pub33);
}

export function signTx(tx, signer, net = defaultNetwork) {
  const digest = sigHash(tx, net);
  let scripts;
  if (signer.publicKey instanceof Uint8Array && signer.publicKey.length === PQ_PUB) {
    const sig = slh_dsa_sha2_128s.sign(digest, signer.secretKey, { context: SIG_CONTEXT });
    const first = concat(Uint8Array.of(1), signer.publicKey, sig);
    scripts = tx.inputs.map((_, i) => (i === 0 ? first : Uint8Array.of(2)));
  } else {
    const s = classicScript(digest, signer);
    scripts = tx.inputs.map(() => s);
  }
  return { ...tx, inputs: tx.inputs.map((inp, i) => ({ ...inp, scriptSig: scripts[i] })) };
}

// The encoded length once signed, without signing: for fee estimates.
export const signedScriptLengths = (signer, n) =>
  Array.from({ length: n }, (_, i) => (signer.kind === 'pq' ? (i === 0 ? PQ_LEN : 1) : CLASSIC_LEN));

// The readers of signatures never throw: a malformed script has no author.
function classicFrom(script0, stripped, net) {
  try {
    if (!(script0 instanceof Uint8Array) || script0.length < CLASSIC_LEN) return null;
    if (script0[0] !== 64 || script0[65] !== 33) return null;
    const sig = script0.subarray(1, 65);
    const pub = script0.subarray(66, 99);
    const digest = sigHashOfStripped(stripped, net);
    if (!secp256k1.verify(sig, digest, pub, { prehash: false, lowS: true, format: 'compact' })) return null;
    return addressOfPub(pub);
  } catch {
    return null;
  }
}

export function classicAuthor(tx, net = defaultNetwork) {
  try {
    return classicFrom(tx.inputs[0]?.scriptSig, strippedTx(tx), net);
  } catch {
    return null;
  }
}

// The same, on the output of `parseTx`.
export const signer = (parsed, net = defaultNetwork) => classicFrom(parsed?.script0, parsed?.stripped, net);

export function pqAuthorKey(tx, net = defaultNetwork) {
  try {
    const s = tx.inputs[0]?.scriptSig;
    if (!(s instanceof Uint8Array) || s.length !== PQ_LEN || s[0] !== 1) return null;
    const pub = s.slice(1, 1 + PQ_PUB);
    const sig = s.subarray(1 + PQ_PUB);
    const digest = sigHash(tx, net);
    return slh_dsa_sha2_128s.verify(sig, digest, pub, { context: SIG_CONTEXT }) ? pub : null;
  } catch {
    return null;
  }
}

export const newSecret = () => to0x(randomBytes(32));
export const newSalt = () => toHex(randomBytes(32));
export function newKey() {
  const key = to0x(secp256k1.utils.randomSecretKey());
  return { key, address: classicSigner(key).address, secret: newSecret() };
}

export function signingKeyWorks(secret) {
  try {
    const a = signingKey(secret);
    const b = signingKey(secret);
    if (a.publicKey.length !== PQ_PUB || !equalBytes(a.publicKey, b.publicKey)) return false;
    const msg = randomBytes(32);
    const sig = slh_dsa_sha2_128s.sign(msg, a.secretKey, { context: SIG_CONTEXT });
    if (sig.length !== PQ_SIG) return false;
    if (!slh_dsa_sha2_128s.verify(sig, msg, a.publicKey, { context: SIG_CONTEXT })) return false;
    return !slh_dsa_sha2_128s.verify(sig, msg, a.publicKey);
  } catch {
    return false;
  }
}

// The signing seed and address in the form the node's command line takes.
export function commandLineKey(secret, address) {
  return to0x(signingSeed(secret)) + '@' + String(address).toLowerCase();
}

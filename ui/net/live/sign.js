// The live channel's signatures: message and grant digests, signing, and checking a message
// heard from a door down to the address that speaks. Checking never throws.
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { asBytes, concat, hexBytes, toHex, utf8 } from '../base/bytes.js';
import { addressOfPub } from '../chain/signatures.js';
import { networkId, defaultNetwork } from '../base/settings.js';
import { NetError } from '../base/errors.js';

export const LIVE_TEXT_MAX = 256;
export const TOPIC_RULE = /^[A-Za-z0-9._:-]{1,64}$/;

const MESSAGE_TAG = sha256(utf8('ZEL_LIVE_V1'));
const GRANT_TAG = sha256(utf8('ZEL_LIVE_GRANT_V1'));

function u64le(n) {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setBigUint64(0, BigInt(n), true);
  return b;
}
const field = (b) => concat(u64le(b.length), b);
const digestOf = (tag, payload) => sha256(sha256(sha256(concat(tag, tag, payload))));

export const liveDigest = (topic, at, text, net = defaultNetwork) =>
  digestOf(MESSAGE_TAG, concat(field(utf8(topic)), u64le(at), field(utf8(text)), networkId(net)));

export const grantDigest = (topic, pub33, until, net = defaultNetwork) =>
  digestOf(GRANT_TAG, concat(field(utf8(topic)), pub33, u64le(until), networkId(net)));

const signDigest = (digest, priv) => secp256k1.sign(digest, priv, { prehash: false, lowS: true, format: 'compact' });
const verifies = (sig, digest, pub) => secp256k1.verify(sig, digest, pub, { prehash: false, lowS: true, format: 'compact' });

// A speaking key: its private key, and its 33-byte public key (derived when not given).
export function speakingKey(key) {
  const privateKey = asBytes(key?.privateKey ?? key);
  if (privateKey.length !== 32) throw new NetError('BAD_KEY', 'bad key');
  const publicKey = key?.publicKey ? asBytes(key.publicKey) : secp256k1.getPublicKey(privateKey, true);
  return { privateKey, publicKey };
}

export function makeGrant(key, topic, speakerPub, until, net = defaultNetwork) {
  const k = speakingKey(key);
  const sig = signDigest(grantDigest(topic, asBytes(speakerPub), until, net), k.privateKey);
  return { pub: toHex(k.publicKey), until, sig: toHex(sig) };
}

export function signMessage(key, topic, at, text, grant = null, net = defaultNetwork) {
  const k = speakingKey(key);
  const msg = { at, text, pub: toHex(k.publicKey), sig: toHex(signDigest(liveDigest(topic, at, text, net), k.privateKey)) };
  if (grant) msg.grant = grant;
  return msg;
}

// The address that speaks, or null.
export function checkMessage(topic, msg, net = defaultNetwork) {
  try {
    const pub = hexBytes(msg.pub);
    const sig = hexBytes(msg.sig);
    if (pub.length !== 33 || sig.length !== 64 || typeof msg.text !== 'string') return null;
    if (!Number.isSafeInteger(msg.at) || msg.at < 0) return null;
    if (!verifies(sig, liveDigest(topic, msg.at, msg.text, net), pub)) return null;
    const g = msg.grant;
    if (g === undefined || g === null) return addressOfPub(pub);
    const gpub = hexBytes(g.pub);
    const gsig = hexBytes(g.sig);
    if (gpub.length !== 33 || gsig.length !== 64) return null;
    if (!Number.isSafeInteger(g.until) || g.until < 0 || !(g.until * 1000 > msg.at)) return null;
    if (!verifies(gsig, grantDigest(topic, pub, g.until, net), gpub)) return null;
    return addressOfPub(gpub);
  } catch {
    return null;
  }
}

// Live letters: a letter said at once on the doors' live channel, sealed so that a door can
// tell neither who says it nor to whom, and read back by the people of its conversation.
import { secp256k1 } from '@noble/curves/secp256k1.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { concat, equalBytes, hexBytes, toHex, utf8 } from '../base/bytes.js';
import { addressOfPub } from '../chain/signatures.js';
import { FRAME, framesOf, letterBook, plainLetters } from './notes.js';
import { b64u, derive, fromB64u, randomBytes, seal, unseal, NONCE } from './seal.js';

export const LIVE_TOPIC = 'zel.letters.live';
export const LIVE_PIECES_MAX = 24;
export const LIVE_FRESH_MS = 600000;

const PIECE = 192;
const PIECE_HEAD = 8;
const RUN = PIECE - PIECE_HEAD;
const PIECE_TEXT = 256;
const HEARD_FOR_MS = 30000;
const HEARD_MAX = 2000;
const HEADER = 17;
const TAG = 9;
const SIG = 65;
const SEALED_MIN = 103;

const LIVE_TAG = sha256(utf8('ZEL_LETTER_LIVE_V1'));

export const liveKey = (secret) => derive(secret, null, 2, 'live', 32);
export const liveTag = (secret, nonce) => derive(secret, nonce, 2, 'live tag', TAG);

export function bindingDigest(conv, payload) {
  const bind = derive(conv.secret, null, 2, 'live bind', 32);
  return sha256(sha256(sha256(concat(LIVE_TAG, LIVE_TAG, bind, sha256(utf8(conv.id)), sha256(payload)))));
}

// A throw-away key to speak with (the live channel's key shape): the signature that counts is
// sealed inside.
export function liveSpeaker() {
  const privateKey = secp256k1.utils.randomSecretKey();
  const publicKey = secp256k1.getPublicKey(privateKey, true);
  return { privateKey, publicKey, address: addressOfPub(publicKey) };
}

// The frames without their trailing zeros (never shorter than the header), each after its length.
export function livePayload(frames) {
  const parts = [Uint8Array.of(frames.length)];
  for (const f of frames) {
    let end = f.length;
    while (end > HEADER && f[end - 1] === 0) end--;
    parts.push(Uint8Array.of(end & 0xff, end >> 8), f.subarray(0, end));
  }
  return concat(...parts);
}

const u16 = (n) => Uint8Array.of(n & 0xff, n >> 8);

// The piece texts of a letter said live, or null when it would take more than 24 pieces.
export async function liveSaid(conv, key, letter, stamp, { random = randomBytes } = {}) {
  const payload = livePayload(framesOf(letter, stamp));
  const digest = bindingDigest(conv, payload);
  // noble's recovered form puts the recovery byte first; ours carries it after the 64 bytes
  const rs = secp256k1.sign(digest, hexBytes(key), { prehash: false, lowS: true, format: 'recovered' });
  const signature = concat(rs.subarray(1), rs.subarray(0, 1));
  const nonce = random(NONCE);
  const sealed = concat(liveTag(conv.secret, nonce), await seal(liveKey(conv.secret), concat(signature, payload), nonce));
  const message = concat(u16(sealed.length), sealed);
  const count = Math.ceil(message.length / RUN);
  if (count > LIVE_PIECES_MAX) return null;
  const id = random(6);
  const pieces = [];
  for (let i = 0; i < count; i++) {
    const run = message.subarray(i * RUN, (i + 1) * RUN);
    const filler = run.length < RUN ? random(RUN - run.length) : new Uint8Array(0);
    pieces.push(b64u(concat(id, Uint8Array.of(i, count), run, filler)));
  }
  return pieces;
}

function readPayload(payload) {
  if (payload.length < 1) return null;
  const count = payload[0];
  const frames = [];
  let at = 1;
  for (let i = 0; i < count; i++) {
    if (at + 2 > payload.length) return null;
    const n = payload[at] | (payload[at + 1] << 8);
    at += 2;
    if (n < HEADER || n > FRAME || at + n > payload.length) return null;
    frames.push(payload.subarray(at, at + n));
    at += n;
  }
  return frames;
}

async function openMessage(message, convs, now) {
  const tag = message.subarray(2, 2 + TAG);
  const nonce = message.subarray(2 + TAG, 2 + TAG + NONCE);
  const data = message.subarray(2 + TAG + NONCE);
  for (const conv of convs) {
    if (!equalBytes(liveTag(conv.secret, nonce), tag)) continue;
    const plain = await unseal(liveKey(conv.secret), concat(nonce, data));
    if (!plain || plain.length < SIG) continue;
    const payload = plain.subarray(SIG);
    let sender;
    try {
      const rs = concat(plain.subarray(64, 65), plain.subarray(0, 64));
      sender = addressOfPub(secp256k1.recoverPublicKey(rs, bindingDigest(conv, payload), { prehash: false }));
    } catch {
      continue;
    }
    const frames = readPayload(payload);
    if (!frames) continue;
    const book = letterBook();
    for (const f of frames) book.add(conv, sender, f, 0);
    const found = plainLetters(book.letters()).filter((l) => Math.abs(now - l.at) <= LIVE_FRESH_MS);
    if (found.length) return found;
  }
  return [];
}

// A reader with a memory of half-heard letters; each piece heard gives the letters it completes.
export function liveReader() {
  const heard = new Map(); // letter id -> { count, pieces, first }
  return async function read(text, convs, now = Date.now()) {
    if (typeof text !== 'string' || text.length !== PIECE_TEXT) return [];
    let piece;
    try {
      piece = fromB64u(text);
    } catch {
      return [];
    }
    if (piece.length !== PIECE) return [];
    const id = toHex(piece.subarray(0, 6));
    const index = piece[6];
    const count = piece[7];
    if (count < 1 || count > LIVE_PIECES_MAX || index >= count) return [];
    for (const [k, h] of heard) if (now - h.first > HEARD_FOR_MS) heard.delete(k);
    let h = heard.get(id);
    if (!h) {
      if (heard.size >= HEARD_MAX) return [];
      h = { count, pieces: new Map(), first: now };
      heard.set(id, h);
    }
    if (h.count !== count) return [];
    h.pieces.set(index, piece.subarray(PIECE_HEAD));
    if (h.pieces.size < count) return [];
    heard.delete(id);
    const joined = concat(...Array.from({ length: count }, (_, i) => h.pieces.get(i)));
    const L = joined[0] | (joined[1] << 8);
    if (L < SEALED_MIN || L + 2 > joined.length) return [];
    return openMessage(joined.subarray(0, L + 2), convs, now);
  };
}

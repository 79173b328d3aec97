// Letterboxes and openings, written in pieces, and the conversations the openings make.
import { x25519 } from '@noble/curves/ed25519.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { concat, equalBytes, hexBytes, to0x, toHex } from '../base/bytes.js';
import { b64u, fromB64u, randomBytes, seal, unseal, NONCE } from './seal.js';
import { conversationSecret, keysOfWallet, letterKeyring, lower, openingTag, walletOf } from './keys.js';
import { NetError } from '../base/errors.js';

// Everything public is an ordinary record under one of these two domains, none before this height.
export const LETTERBOX = 'zel.letterbox';
export const LETTERS = 'zel.letters';
export const LETTERS_FROM = 149000;

const PIECE = 490;
const BOX_BYTES = 32 + 1184;
const OPENING_BYTES = 32 + 9 + 80 + 1088;
const MEMO_MAX = 50000;

const PIECE_RE = /^(lb2|lo2|lb3|lo3)\.([A-Za-z0-9_-]{11})\.(\d)\.(\d)\.([A-Za-z0-9_-]+)$/;

const TOO_NEW = 'That letterbox is a newer kind than this Quorvel can write to.';

// ---- pieces of letterboxes and openings ----

function piecesOf(kind, id, data) {
  const text = b64u(data);
  const n = Math.ceil(text.length / PIECE);
  return Array.from({ length: n }, (_, i) => `${kind}.${id}.${i}.${n}.${text.slice(i * PIECE, (i + 1) * PIECE)}`);
}

const later = (r, than) => r.height > than.height || (r.height === than.height && r.pos > than.pos);

// The whole data of every (author, id) of one kind whose pieces are all there.
function joined(records, kind) {
  const groups = new Map();
  for (const r of records) {
    const m = PIECE_RE.exec(r?.uri ?? '');
    if (!m || m[1] !== kind || !r.proposer) continue;
    const author = String(r.proposer).toLowerCase();
    const index = Number(m[3]);
    const count = Number(m[4]);
    const at = { height: Number(r.height) || 0, pos: Number(r.pos) || 0 };
    const k = author + ' ' + m[2];
    let g = groups.get(k);
    if (!g) {
      g = { author, id: m[2], count, pieces: new Map(), ...at };
      groups.set(k, g);
    }
    if (count !== g.count || g.pieces.has(index)) continue;
    g.pieces.set(index, m[5]);
    if (later(at, g)) Object.assign(g, at);
  }
  const out = [];
  for (const g of groups.values()) {
    if (g.count < 1) continue;
    const parts = [];
    for (let i = 0; i < g.count; i++) parts.push(g.pieces.get(i));
    if (parts.some((p) => p === undefined)) continue;
    let data;
    try {
      data = fromB64u(parts.join(''));
    } catch {
      continue;
    }
    out.push({ author: g.author, id: g.id, data, height: g.height, pos: g.pos });
  }
  return out;
}

// ---- letterboxes ----

// Letter keys carry their generation, so keys of generation 3 make an "lb3" letterbox.
export function letterboxUris(walletOrKeys, { random = randomBytes } = {}) {
  const keys = walletOrKeys?.x25519 && walletOrKeys?.mlkem ? walletOrKeys : keysOfWallet(walletOf(walletOrKeys));
  const kind = keys.v === 3 ? 'lb3' : 'lb2';
  return piecesOf(kind, b64u(random(8)), concat(keys.x25519.publicKey, keys.mlkem.publicKey));
}

// Whether record texts carry a letterbox of this wallet's letter keys, of either generation and
// whatever its id: a write of it that is still going out. `keyring` keeps the keys from being
// derived again at every look.
export function letterboxIn(uris, wallet, { keyring = letterKeyring() } = {}) {
  const w = walletOf(wallet);
  const texts = (Array.isArray(uris) ? uris : []).map((uri, pos) => ({ uri: String(uri), proposer: 'self', pos }));
  for (const v of w.secret ? [3, 2] : [2]) {
    const keys = keyring.keysOf(w, v);
    const want = concat(keys.x25519.publicKey, keys.mlkem.publicKey);
    if (joined(texts, `lb${v}`).some((g) => equalBytes(g.data, want))) return true;
  }
  return false;
}

export function letterboxes(records) {
  const out = new Map();
  const rank = new Map();
  for (const v of [2, 3]) {
    for (const g of joined(records, `lb${v}`)) {
      if (g.data.length !== BOX_BYTES) continue;
      const r = { v, at: g.height * 1e6 + g.pos };
      const had = rank.get(g.author);
      if (had && (had.v > r.v || (had.v === r.v && had.at >= r.at))) continue;
      rank.set(g.author, r);
      out.set(g.author, { x25519: g.data.slice(0, 32), mlkem: g.data.slice(32), v, id: g.id, height: g.height });
    }
  }
  return out;
}

export function letterboxesComing(records) {
  const whole = letterboxes(records);
  const coming = new Set();
  for (const r of records) {
    const uri = r?.uri ?? '';
    if (!r?.proposer || !(uri.startsWith('lb2.') || uri.startsWith('lb3.'))) continue;
    const a = String(r.proposer).toLowerCase();
    if (!whole.has(a)) coming.add(a);
  }
  return coming;
}

// ---- openings and conversations ----

// `keyring`: the page's `letterKeyring`, so the own keys aren't derived again.
export async function openingUris(wallet, other, letterbox, { random = randomBytes, keyring = letterKeyring() } = {}) {
  const w = walletOf(wallet);
  const v = letterbox?.v === 3 ? 3 : 2;
  if (v === 3 && !w.secret) throw new NetError('BOX_TOO_NEW', TOO_NEW);
  const mine = keyring.keysOf(w, v);
  const me = keyring.addressOf(w);
  const them = lower(other);
  const id = b64u(random(8));
  const oneOff = random(32);
  const X = x25519.getSharedSecret(oneOff, letterbox.x25519);
  const { cipherText, sharedSecret: K } = ml_kem768.encapsulate(letterbox.mlkem, random(32));
  const secret = conversationSecret(X, K, id, me, them, v);
  const selfPart = await seal(mine.self, concat(secret, hexBytes(them)), random(NONCE));
  const data = concat(x25519.getPublicKey(oneOff), openingTag(X, K, v), selfPart, cipherText);
  const conversation = { id, a: me, b: them, secret, height: 0 };
  if (v === 3) conversation.v = 3;
  return { uris: piecesOf(`lo${v}`, id, data), conversation };
}

// What other people's openings came to, kept by the caller for as long as the page is loaded,
// so that reading the same records again costs no new key agreement.
export function openingMemo() {
  const map = new Map();
  return {
    get: (k) => map.get(k),
    has: (k) => map.has(k),
    set(k, v) {
      if (map.size >= MEMO_MAX) map.clear();
      map.set(k, v);
    },
    get size() {
      return map.size;
    },
  };
}

function theirOpening(keys, o, me) {
  const ePub = o.data.subarray(0, 32);
  const tag = o.data.subarray(32, 41);
  const ct = o.data.subarray(121);
  const X = x25519.getSharedSecret(keys.x25519.secretKey, ePub);
  let K;
  if (keys.v === 3) {
    K = ml_kem768.decapsulate(ct, keys.mlkem.secretKey);
    if (!equalBytes(tag, openingTag(X, K, 3))) return null;
  } else {
    if (!equalBytes(tag, openingTag(X, null, 2))) return null;
    K = ml_kem768.decapsulate(ct, keys.mlkem.secretKey);
  }
  return conversationSecret(X, K, o.id, o.author, me, keys.v);
}

export async function conversations(wallet, records, { memo = null, keyring = letterKeyring() } = {}) {
  const w = walletOf(wallet);
  const me = keyring.addressOf(w);
  const out = [];
  for (const v of w.secret ? [2, 3] : [2]) {
    const keys = keyring.keysOf(w, v);
    const openings = joined(records, `lo${v}`);
    const pubHex = toHex(keys.x25519.publicKey);
    for (const o of openings) {
      if (o.data.length !== OPENING_BYTES) continue;
      let c = null;
      try {
        if (o.author === me) {
          const plain = await unseal(keys.self, o.data.subarray(41, 121));
          if (!plain || plain.length !== 52) continue;
          c = { id: o.id, a: me, b: to0x(plain.subarray(32)), secret: plain.slice(0, 32), height: o.height };
        } else {
          const k = `${pubHex} ${o.author} ${o.id} ${toHex(sha256(o.data))}`;
          let secret;
          if (memo?.has(k)) secret = memo.get(k);
          else {
            secret = theirOpening(keys, o, me);
            memo?.set(k, secret);
          }
          if (!secret) continue;
          c = { id: o.id, a: o.author, b: me, secret, height: o.height };
        }
      } catch {
        continue;
      }
      if (v === 3) c.v = 3;
      out.push(c);
    }
  }
  return out;
}

const isPair = (c) => !c.group && c.id !== 'diary';

export function pairWith(wallet, convs, address, letterbox) {
  const w = walletOf(wallet);
  const them = String(address).toLowerCase();
  const list = convs
    .filter((c) => isPair(c) && (c.a === them || c.b === them))
    .map((c, i) => [c, i])
    .sort(([x, i], [y, j]) => (x.height ?? 0) - (y.height ?? 0) || i - j)
    .map(([c]) => c);
  const third = list.find((c) => c.v === 3);
  if (third) return third;
  if (w.secret && letterbox?.v === 3) return null;
  return list[0] ?? null;
}

// Letters: letter keys of both generations, letterboxes, openings, conversations, sealed notes,
// groups and the diary. Everything public is an ordinary record under "zel.letterbox" or
// "zel.letters"; everything private is sealed here and opened only by its reader.
import { x25519 } from '@noble/curves/ed25519.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { sha256 } from '@noble/hashes/sha2.js';
import { concat, equalBytes, hexBytes, to0x, toHex, utf8 } from '../base/bytes.js';
import { classicSigner } from '../chain/signatures.js';
import { b64u, derive, fromB64u, randomBytes, seal, unseal, NONCE } from './seal.js';
import { NetError } from '../base/errors.js';

export const LETTERBOX = 'zel.letterbox';
export const LETTERS = 'zel.letters';
export const LETTERS_FROM = 149000;
export const GROUP_MAX = 12;
export const NOTE_TEXT = 326;

export const FRAME = 343;
const HEADER = 17;
const FRAMES_MAX = 99;
const PIECE = 490;
const BOX_BYTES = 32 + 1184;
const OPENING_BYTES = 32 + 9 + 80 + 1088;
const SEALED_MIN = 28;
const MEMO_MAX = 50000;
const SALT = utf8('zel.letters');

const FLAG_RE = 1;
const FLAG_NAME = 2;
const FLAG_INVITE = 4;

const PIECE_RE = /^(lb2|lo2|lb3|lo3)\.([A-Za-z0-9_-]{11})\.(\d)\.(\d)\.([A-Za-z0-9_-]+)$/;
const NOTE_RE = /^ln2\.([A-Za-z0-9_-]{12})\.([A-Za-z0-9_-]+)$/;
const NAME_RE = /^[a-z0-9-]{1,32}$/;
const RE_RE = /^[0-9a-f]{16}$/;
const ID_RE = /^[A-Za-z0-9_-]{11}$/;
const ADDRESS_RE = /^0x[0-9a-f]{40}$/;
const INVITE_RE =
  /^G1\|([A-Za-z0-9_-]{11})\|([A-Za-z0-9_-]{43})\|([^|]*)\|((?:0x[0-9a-f]{40},?)+)(?:\|([A-Za-z0-9_-]{11}))?$/;

const TOO_NEW = 'That letterbox is a newer kind than this Quorvel can write to.';
const TOO_LONG = 'That letter is too long.';

// ---- the person's key material ----

// A bare key text counts as a wallet without a secret.
function walletOf(w) {
  if (typeof w === 'string') return { key: w, secret: null };
  return { key: w?.key, secret: w?.secret || null };
}
const addressOfWallet = (w) => classicSigner(w.key).address;

function bytes32(text) {
  const b = hexBytes(text);
  if (b.length !== 32) throw new NetError('BAD_KEY', 'bad key');
  return b;
}

function lower(address) {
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

const keysOfWallet = (w) => (w.secret ? letterKeys3(w.secret) : letterKeys(w.key));

// ---- derived values ----

export const openingTag = (X, K, v) => (v === 3 ? derive(concat(X, K), null, 3, 'opening tag', 9) : derive(X, null, 2, 'opening tag', 9));

export const conversationSecret = (X, K, id, opener, other, v) =>
  derive(concat(X, K), utf8(id), v, `conversation ${String(opener).toLowerCase()} ${String(other).toLowerCase()}`, 32);

export const noteKey = (secret) => derive(secret, null, 2, 'note', 32);
export const noteTag = (secret, nonce) => derive(secret, nonce, 2, 'note tag', 9);

export const diarySecret = (ikm, v) => derive(bytes32(ikm), SALT, v, 'diary', 32);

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

export async function openingUris(wallet, other, letterbox, { random = randomBytes } = {}) {
  const w = walletOf(wallet);
  const v = letterbox?.v === 3 ? 3 : 2;
  if (v === 3 && !w.secret) throw new NetError('BOX_TOO_NEW', TOO_NEW);
  const mine = v === 3 ? letterKeys3(w.secret) : letterKeys(w.key);
  const me = addressOfWallet(w);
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

export async function conversations(wallet, records, { memo = null } = {}) {
  const w = walletOf(wallet);
  const me = addressOfWallet(w);
  const out = [];
  for (const v of w.secret ? [2, 3] : [2]) {
    const keys = v === 3 ? letterKeys3(w.secret) : letterKeys(w.key);
    const pubHex = toHex(keys.x25519.publicKey);
    for (const o of joined(records, `lo${v}`)) {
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

// ---- notes ----

export const newStamp = ({ random = randomBytes, now = Date.now } = {}) => ({ id: random(8), at: now() });

export const shortId = (letter) => String(letter.id).slice(String(letter.id).indexOf('.') + 1);

// The 343-byte frames of a letter; "That letter is too long." past 99 of them.
export function framesOf(letter, stamp) {
  const name = typeof letter.name === 'string' && NAME_RE.test(letter.name) ? letter.name : null;
  const re = typeof letter.re === 'string' && RE_RE.test(letter.re) ? hexBytes(letter.re) : null;
  const subject = String(letter.subject ?? '').replace(/[\x00\x1e\x1f]/g, ' ');
  const body = String(letter.body ?? '').replace(/\x00/g, '');
  const text = utf8((name ? name + '\x1e' : '') + subject + '\x1f' + body);
  const first = NOTE_TEXT - (re ? 8 : 0);
  const count = text.length <= first ? 1 : 1 + Math.ceil((text.length - first) / NOTE_TEXT);
  if (count > FRAMES_MAX) throw new NetError('LETTER_TOO_LONG', TOO_LONG);
  const flags = (re ? FLAG_RE : 0) | (name ? FLAG_NAME : 0) | (letter.invite ? FLAG_INVITE : 0);
  const frames = [];
  let from = 0;
  for (let i = 0; i < count; i++) {
    const f = new Uint8Array(FRAME);
    f.set(stamp.id.subarray(0, 8), 0);
    f[8] = i;
    f[9] = count;
    let t = Number(stamp.at);
    for (let k = 0; k < 6; k++) {
      f[10 + k] = t % 256;
      t = Math.floor(t / 256);
    }
    let at = HEADER;
    if (i === 0) {
      f[16] = flags;
      if (re) {
        f.set(re, HEADER);
        at += 8;
      }
    }
    const n = i === 0 ? first : NOTE_TEXT;
    f.set(text.subarray(from, from + n), at);
    from += n;
    frames.push(f);
  }
  return frames;
}

export async function noteUris(conv, letter, stamp = newStamp(), { random = randomBytes } = {}) {
  const key = noteKey(conv.secret);
  const out = [];
  for (const frame of framesOf(letter, stamp)) {
    const nonce = random(NONCE);
    const sealed = await seal(key, frame, nonce);
    out.push(`ln2.${b64u(noteTag(conv.secret, nonce))}.${b64u(sealed)}`);
  }
  return out;
}

const belongs = (conv, author) => (conv.group ? conv.group.members.includes(author) : author === conv.a || author === conv.b);

function read48(f, at) {
  let t = 0;
  for (let k = 5; k >= 0; k--) t = t * 256 + f[at + k];
  return t;
}

// Frames as they come, put together into letters: shared by records and live letters.
export function letterBook() {
  const byConv = new Map();
  return {
    add(conv, author, frame, height) {
      if (!(frame instanceof Uint8Array) || frame.length < HEADER || frame.length > FRAME) return;
      const from = String(author ?? '').toLowerCase();
      if (!belongs(conv, from)) return;
      const f = new Uint8Array(FRAME);
      f.set(frame);
      const index = f[8];
      const count = f[9];
      let book = byConv.get(conv);
      if (!book) byConv.set(conv, (book = new Map()));
      const sid = toHex(f.subarray(0, 8));
      let e = book.get(sid);
      if (!e) {
        if (count < 1 || count > FRAMES_MAX || index >= count) return;
        e = { from, count, at: read48(f, 10), frames: new Map(), height };
        book.set(sid, e);
      } else if (e.from !== from || e.count !== count || index >= count) return;
      e.frames.set(index, f);
      if (height > e.height) e.height = height;
    },
    letters() {
      const out = [];
      for (const [conv, book] of byConv)
        for (const [sid, e] of book) {
          const l = finish(conv, sid, e);
          if (l) out.push(l);
        }
      return out;
    },
  };
}

const loose = new TextDecoder('utf-8');
function textOf(f, start) {
  let end = FRAME;
  while (end > start && f[end - 1] === 0) end--;
  return f.subarray(start, end);
}

function finish(conv, sid, e) {
  if (e.frames.size !== e.count) return null;
  const f0 = e.frames.get(0);
  const flags = f0[16];
  let re;
  const parts = [];
  for (let i = 0; i < e.count; i++) {
    const f = e.frames.get(i);
    let start = HEADER;
    if (i === 0 && flags & FLAG_RE) {
      re = toHex(f.subarray(HEADER, HEADER + 8));
      start += 8;
    }
    parts.push(textOf(f, start));
  }
  let text = loose.decode(concat(...parts));
  let name;
  if (flags & FLAG_NAME) {
    const cut = text.indexOf('\x1e');
    if (cut > 0 && NAME_RE.test(text.slice(0, cut))) name = text.slice(0, cut);
    if (cut >= 0) text = text.slice(cut + 1);
  }
  const sep = text.indexOf('\x1f');
  const subject = sep >= 0 ? text.slice(0, sep) : '';
  const body = sep >= 0 ? text.slice(sep + 1) : text;
  const letter = {
    id: `${conv.id}.${sid}`,
    conversation: conv.id,
    from: e.from,
    to: conv.group ? e.from : e.from === conv.a ? conv.b : conv.a,
    at: e.at,
    subject,
    body,
  };
  if (re) letter.re = re;
  if (name) letter.name = name;
  if (conv.group) letter.group = conv.id;
  letter.invite = !!(flags & FLAG_INVITE);
  letter.height = e.height;
  return letter;
}

// Every letter of the records in these conversations, invitations included.
async function readNotes(convs, records) {
  const keys = new Map();
  const book = letterBook();
  for (const r of records) {
    const m = NOTE_RE.exec(r?.uri ?? '');
    if (!m || !r.proposer) continue;
    let tag, sealed;
    try {
      tag = fromB64u(m[1]);
      sealed = fromB64u(m[2]);
    } catch {
      continue;
    }
    if (sealed.length < SEALED_MIN) continue;
    const nonce = sealed.subarray(0, NONCE);
    const conv = convs.find((c) => equalBytes(noteTag(c.secret, nonce), tag));
    if (!conv) continue;
    if (!keys.has(conv)) keys.set(conv, noteKey(conv.secret));
    const frame = await unseal(keys.get(conv), sealed);
    if (!frame) continue;
    book.add(conv, r.proposer, frame, Number(r.height) || 0);
  }
  return book.letters();
}

export const byNewest = (x, y) => y.at - x.at || (x.id < y.id ? -1 : x.id > y.id ? 1 : 0);

// Letters without their invitations, newest first.
export function plainLetters(list) {
  return list
    .filter((l) => !l.invite)
    .map(({ invite, ...l }) => l)
    .sort(byNewest);
}

export async function letters(convs, records) {
  return plainLetters(await readNotes(convs, records));
}

// ---- groups ----

export function newGroup(wallet, title, members, prev, { random = randomBytes } = {}) {
  const me = addressOfWallet(walletOf(wallet));
  const list = [me];
  for (const m of members ?? []) {
    const a = lower(m);
    if (!list.includes(a)) list.push(a);
  }
  if (list.length < 2) throw new NetError('GROUP_EMPTY', 'A group needs someone besides you.');
  if (list.length > GROUP_MAX) throw new NetError('GROUP_TOO_BIG', 'A group holds up to 12 people.');
  const t = Array.from(String(title ?? '').replace(/[\x00-\x1f|]/g, ' ').trim()).slice(0, 60).join('');
  const group = { title: t, members: list, by: me };
  if (typeof prev === 'string' && ID_RE.test(prev)) group.prev = prev;
  return { id: b64u(random(8)), a: me, b: me, secret: random(32), height: 0, group };
}

export async function inviteUris(pair, group, name, opts = {}) {
  const g = group.group;
  let body = `G1|${group.id}|${b64u(group.secret)}|${g.title}|${g.members.join(',')}`;
  if (g.prev) body += `|${g.prev}`;
  return noteUris(pair, { subject: '', body, name, invite: true }, opts.stamp ?? newStamp(opts), opts);
}

export async function groups(pairs, records) {
  const invites = (await readNotes(pairs, records))
    .filter((l) => l.invite)
    .map((l, i) => [l, i])
    .sort(([x, i], [y, j]) => x.height - y.height || x.at - y.at || i - j)
    .map(([l]) => l);
  const found = new Map();
  for (const l of invites) {
    const m = INVITE_RE.exec(l.body);
    if (!m) continue;
    let secret;
    try {
      secret = fromB64u(m[2]);
    } catch {
      continue;
    }
    if (secret.length !== 32) continue;
    const members = m[4].split(',').filter(Boolean);
    if (!members.includes(l.from)) continue;
    const had = found.get(m[1]);
    if (!had) {
      const group = { title: m[3], members: [...new Set(members)].slice(0, GROUP_MAX), by: l.from };
      if (m[5]) group.prev = m[5];
      found.set(m[1], { id: m[1], a: l.from, b: l.from, secret, height: l.height, group });
      continue;
    }
    if (had.group.by !== l.from || !equalBytes(had.secret, secret)) continue;
    for (const a of members) if (had.group.members.length < GROUP_MAX && !had.group.members.includes(a)) had.group.members.push(a);
    if (m[3]) had.group.title = m[3];
  }
  return [...found.values()];
}

// ---- the diary ----

function diaryOf(me, ikm, v) {
  const c = { id: 'diary', a: me, b: me, secret: diarySecret(ikm, v), height: 0 };
  if (v === 3) c.v = 3;
  return c;
}

export function diary(wallet) {
  const w = walletOf(wallet);
  const me = addressOfWallet(w);
  return w.secret ? diaryOf(me, w.secret, 3) : diaryOf(me, w.key, 2);
}

// Entries written before the wallet had a secret are still read.
export function diaries(wallet) {
  const w = walletOf(wallet);
  const me = addressOfWallet(w);
  return w.secret ? [diaryOf(me, w.secret, 3), diaryOf(me, w.key, 2)] : [diaryOf(me, w.key, 2)];
}

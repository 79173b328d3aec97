// Notes: a letter cut into frames, each sealed for its conversation, and the letter book that
// puts the frames read back together into letters.
import { concat, equalBytes, hexBytes, toHex, utf8 } from '../base/bytes.js';
import { aesKey, b64u, fromB64u, randomBytes, seal, unseal, NONCE } from './seal.js';
import { noteKey, noteTag } from './keys.js';
import { NetError } from '../base/errors.js';

export const NOTE_TEXT = 326;
export const FRAME = 343;
const HEADER = 17;
const FRAMES_MAX = 99;
const SEALED_MIN = 28;

const FLAG_RE = 1;
const FLAG_NAME = 2;
const FLAG_INVITE = 4;

const NOTE_RE = /^ln2\.([A-Za-z0-9_-]{12})\.([A-Za-z0-9_-]+)$/;
const NAME_RE = /^[a-z0-9-]{1,32}$/;
const RE_RE = /^[0-9a-f]{16}$/;

const TOO_LONG = 'That letter is too long.';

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

// The key is imported once and the frames sealed together; their nonces are drawn in frame order.
// The tags need only the nonces, so they are worked out while Web Crypto seals off this thread.
export async function noteUris(conv, letter, stamp = newStamp(), { random = randomBytes } = {}) {
  const frames = framesOf(letter, stamp);
  const key = await aesKey(noteKey(conv.secret), 'encrypt');
  const nonces = frames.map(() => random(NONCE));
  const sealing = Promise.all(frames.map((frame, i) => seal(key, frame, nonces[i])));
  const tags = nonces.map((n) => b64u(noteTag(conv.secret, n)));
  const sealed = await sealing;
  return sealed.map((s, i) => `ln2.${tags[i]}.${b64u(s)}`);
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
// A note is tried only against the conversations its author belongs to, and each
// conversation's key is imported once.
export async function readNotes(convs, records) {
  const keys = new Map();
  const byAuthor = new Map();
  const convsOf = (author) => {
    let list = byAuthor.get(author);
    if (!list) byAuthor.set(author, (list = convs.filter((c) => belongs(c, author))));
    return list;
  };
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
    const conv = convsOf(String(r.proposer).toLowerCase()).find((c) => equalBytes(noteTag(c.secret, nonce), tag));
    if (!conv) continue;
    if (!keys.has(conv)) keys.set(conv, aesKey(noteKey(conv.secret), 'decrypt'));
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

// Name-ledger records: the canonical JSON text, record hashes, name commitments, the record
// types with their value forms, and the validation every record passes before replay.
import { sha256 } from '@noble/hashes/sha2.js';
import { byCodeUnit, enc, to0x, utf8 } from '../base/bytes.js';
import { NetError } from '../base/errors.js';
import { sha256Hasher } from '../base/sha256.js';

export const RECORD_DOMAIN = 'ostrelx:v1';
export const RECORD_MAX_BYTES = 512;
export const RESERVED_NAMES = Object.freeze(['zel', 'treasury', 'admin', 'official', 'root', 'www', 'support']);
export const AMOUNT_MAX = (1n << 96n) - 1n;
const MAX_DEPTH = 256;
const COMMIT_TAG = 'ostrelx:name:commit:v1';

const tagOf = (v) => Object.prototype.toString.call(v);

export function canonicalJson(value) {
  const out = [];
  const write = (v, depth) => {
    if (v === null) return out.push('null');
    const type = typeof v;
    if (type === 'string' || type === 'number' || type === 'boolean') return out.push(JSON.stringify(v));
    if (type !== 'object') throw new NetError('NOT_JSON_DATA', `canonicalJson: a ${type} is not JSON data`);
    if (depth >= MAX_DEPTH) throw new NetError('NOT_JSON_DATA', 'canonicalJson: max nesting depth exceeded');
    if (Array.isArray(v)) {
      out.push('[');
      for (let i = 0; i < v.length; i++) {
        if (!(i in v)) throw new NetError('NOT_JSON_DATA', 'canonicalJson: an array hole is not JSON data');
        if (i) out.push(',');
        if (v[i] === undefined) out.push('null');
        else write(v[i], depth + 1);
      }
      return out.push(']');
    }
    const proto = Object.getPrototypeOf(v);
    if (proto !== Object.prototype && proto !== null) throw new NetError('NOT_JSON_DATA', `canonicalJson: ${tagOf(v)} is not a plain object`);
    out.push('{');
    let first = true;
    for (const k of Object.keys(v).sort(byCodeUnit)) {
      if (v[k] === undefined) continue;
      if (!first) out.push(',');
      first = false;
      out.push(JSON.stringify(k), ':');
      write(v[k], depth + 1);
    }
    return out.push('}');
  };
  if (value === undefined) throw new NetError('NOT_JSON_DATA', 'canonicalJson: a undefined is not JSON data');
  write(value, 0);
  return out.join('');
}

const hashText = (text) => to0x(sha256(utf8(text)));
export const recordHash = (value) => hashText(canonicalJson(value));

// What checking many records one after another reuses: room for a record's bytes (a text of at
// most RECORD_MAX_BYTES code units needs three bytes a unit at worst) and a hasher. One reader
// of records at a time uses it; it carries nothing from one record to the next.
export function recordScratch() {
  return {
    bytes: new Uint8Array(3 * RECORD_MAX_BYTES + 3 * 64 + COMMIT_TAG.length + 64),
    hasher: sha256Hasher(),
    reader: new CanonicalReader(),
    // A digest's text, written as bytes and read at once: cheaper than joining 32 pieces.
    hex: Uint8Array.of(48, 120, ...new Uint8Array(64)),
    ascii: new TextDecoder('latin1'),
  };
}

// ---- the usual record read in one pass ----

// The value of a plainly canonical text, or undefined when the text needs the general path.
export const readCanonical = (text, scratch = recordScratch()) => scratch.reader.read(text);

// Reads a text that is plainly canonical into the value JSON.parse gives: no blanks, strings
// without escapes, control characters or surrogates, integers of at most 15 digits, keys in
// rising code-unit order (so none twice), shallow nesting. Such a text is exactly what
// canonicalJson writes for its value. Anything else answers undefined and takes the general
// path, which gives the precise refusal.
const SHALLOW = 32;
class CanonicalReader {
  constructor() {
    this.text = '';
    this.i = 0;
  }
  read(text) {
    this.text = text;
    this.i = 0;
    if (text.charCodeAt(0) !== 123) return undefined;
    const v = this.object(0);
    return v !== undefined && this.i === text.length ? v : undefined;
  }
  value(depth) {
    const c = this.text.charCodeAt(this.i);
    if (c === 34) return this.string();
    if (c === 123) return this.object(depth + 1);
    if (c === 91) return this.array(depth + 1);
    if (c === 45 || (c >= 48 && c <= 57)) return this.number();
    return this.word('true', true) ?? this.word('false', false) ?? this.word('null', null);
  }
  word(w, v) {
    if (!this.text.startsWith(w, this.i)) return undefined;
    this.i += w.length;
    return v;
  }
  string() {
    const t = this.text;
    const from = ++this.i;
    for (let i = from; i < t.length; i++) {
      const c = t.charCodeAt(i);
      if (c === 34) {
        this.i = i + 1;
        return t.slice(from, i);
      }
      if (c < 0x20 || c === 92 || (c >= 0xd800 && c <= 0xdfff)) return undefined;
    }
    return undefined;
  }
  number() {
    const t = this.text;
    let i = this.i;
    const minus = t.charCodeAt(i) === 45;
    if (minus) i++;
    const from = i;
    let n = 0;
    for (; i < t.length; i++) {
      const c = t.charCodeAt(i);
      if (c < 48 || c > 57) break;
      n = n * 10 + (c - 48);
    }
    const digits = i - from;
    // A leading zero, "-0", a fraction or an exponent, or too many digits: the general path.
    if (digits === 0 || digits > 15 || (t.charCodeAt(from) === 48 && (digits > 1 || minus))) return undefined;
    const c = t.charCodeAt(i);
    if (c === 46 || c === 101 || c === 69) return undefined;
    this.i = i;
    return minus ? -n : n;
  }
  object(depth) {
    if (depth > SHALLOW) return undefined;
    const t = this.text;
    const o = {};
    this.i++;
    if (t.charCodeAt(this.i) === 125) {
      this.i++;
      return o;
    }
    let last = null;
    for (;;) {
      if (t.charCodeAt(this.i) !== 34) return undefined;
      const k = this.string();
      if (k === undefined || (last !== null && !(last < k)) || k === '__proto__' || t.charCodeAt(this.i) !== 58) return undefined;
      this.i++;
      const v = this.value(depth);
      if (v === undefined) return undefined;
      o[k] = v;
      last = k;
      const c = t.charCodeAt(this.i++);
      if (c === 125) return o;
      if (c !== 44) return undefined;
    }
  }
  array(depth) {
    if (depth > SHALLOW) return undefined;
    const t = this.text;
    const a = [];
    this.i++;
    if (t.charCodeAt(this.i) === 93) {
      this.i++;
      return a;
    }
    for (;;) {
      const v = this.value(depth);
      if (v === undefined) return undefined;
      a.push(v);
      const c = t.charCodeAt(this.i++);
      if (c === 93) return a;
      if (c !== 44) return undefined;
    }
  }
}

// Each byte's two hex digits as character codes, in either case.
const LOWER = Array.from({ length: 16 }, (_, i) => i.toString(16).charCodeAt(0));
const UPPER = Array.from({ length: 16 }, (_, i) => i.toString(16).toUpperCase().charCodeAt(0));

function hex0x(digest, scratch) {
  const out = scratch.hex;
  for (let i = 0; i < 32; i++) {
    out[2 + 2 * i] = LOWER[digest[i] >> 4];
    out[3 + 2 * i] = LOWER[digest[i] & 15];
  }
  return scratch.ascii.decode(out);
}

// The commit's text, written directly in its canonical key order (name, owner, salt, t). Texts
// of plain printable ASCII need no escapes, so their bytes are copied straight in; any other
// value takes the general path.
const COMMIT_PARTS = ['{"name":"', '","owner":"', '","salt":"', `","t":"${COMMIT_TAG}"}`];
const plainAscii = (v) => {
  if (typeof v !== 'string' || v.length > RECORD_MAX_BYTES) return false;
  for (let i = 0; i < v.length; i++) {
    const c = v.charCodeAt(i);
    if (c < 0x20 || c > 0x7e || c === 0x22 || c === 0x5c) return false;
  }
  return true;
};

export function nameCommit(name, salt, owner, scratch = recordScratch()) {
  const who = String(owner).toLowerCase();
  if (!plainAscii(name) || !plainAscii(salt) || !plainAscii(who)) return recordHash({ t: COMMIT_TAG, name, salt, owner: who });
  const out = scratch.bytes;
  let at = 0;
  at = putAscii(out, at, COMMIT_PARTS[0]);
  at = putAscii(out, at, name);
  at = putAscii(out, at, COMMIT_PARTS[1]);
  at = putAscii(out, at, who);
  at = putAscii(out, at, COMMIT_PARTS[2]);
  at = putAscii(out, at, salt);
  at = putAscii(out, at, COMMIT_PARTS[3]);
  return hex0x(scratch.hasher.digest(out, at), scratch);
}

// Plain ASCII text written as its bytes at `at`; where it ends.
function putAscii(out, at, text) {
  for (let i = 0; i < text.length; i++) out[at++] = text.charCodeAt(i);
  return at;
}

export class RecordError extends NetError {
  constructor(code) {
    super(code, `record does not validate against CONVENTION.md (${code})`);
    this.name = 'RecordError';
  }
}

// ---- value forms: each gives a refusal code, or null when the value passes ----

const NAME_RE = /^[a-z0-9](?:[a-z0-9-]{0,30}[a-z0-9])?$/;
const PROFILE_KEY_RE = /^[a-z0-9](?:[a-z0-9.-]{0,30}[a-z0-9])?$/;
// Named once here: a pattern written inside a function is a new object each time it runs.
const TICKER_RE = /^[A-Z][A-Z0-9]{2,11}$/;
const ADDRESS_RE = /^0x[0-9a-f]{40}$/;
const HASH_RE = /^0x[0-9a-f]{64}$/;
const SALT_RE = /^[0-9a-fA-F]{16,128}$/;
const AMOUNT_RE = /^(?:0|[1-9][0-9]*)$/;
const isText = (v) => typeof v === 'string';

// The name syntax alone; reserved names pass it.
export const isNameSyntax = (v) => isText(v) && NAME_RE.test(v);

const form = {
  name: (v) => (!isText(v) || !NAME_RE.test(v) ? 'RECORD_BAD_NAME' : RESERVED_NAMES.includes(v) ? 'RECORD_NAME_RESERVED' : null),
  ticker: (v) => (isText(v) && TICKER_RE.test(v) ? null : 'RECORD_BAD_TICKER'),
  address: (v) => (isText(v) && ADDRESS_RE.test(v) ? null : 'RECORD_BAD_ADDRESS'),
  hash: (v) => (isText(v) && HASH_RE.test(v) ? null : 'RECORD_BAD_HASH'),
  salt: (v) => (isText(v) && SALT_RE.test(v) ? null : 'RECORD_BAD_SALT'),
  amount: (v, zeroOk = false) => {
    if (!isText(v) || !AMOUNT_RE.test(v)) return 'RECORD_BAD_AMOUNT';
    const n = BigInt(v);
    if (n > AMOUNT_MAX) return 'RECORD_AMOUNT_TOO_LARGE';
    return n === 0n && !zeroOk ? 'RECORD_AMOUNT_ZERO' : null;
  },
  // Characters are code points, never UTF-16 units.
  memo: (v) => (v === undefined || (isText(v) && [...v].length <= 64) ? null : 'RECORD_BAD_TEXT'),
  ts: (v) => (v === undefined || Number.isSafeInteger(v) ? null : 'RECORD_BAD_TS'),
};

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
// Exactly the keys a (and b, when given).
const keysAre = (o, a, b) => {
  const n = Object.keys(o).length;
  return b === undefined ? n === 1 && Object.hasOwn(o, a) : n === 2 && Object.hasOwn(o, a) && Object.hasOwn(o, b);
};

function profileCode(p) {
  if (!isObject(p)) return 'RECORD_BAD_SHAPE';
  const keys = Object.keys(p);
  if (keys.length > 16) return 'RECORD_PROFILE_TOO_MANY_KEYS';
  for (const k of keys) {
    if (!PROFILE_KEY_RE.test(k)) return 'RECORD_PROFILE_BAD_KEY';
    if (!isText(p[k])) return 'RECORD_PROFILE_BAD_VALUE';
    if (utf8(p[k]).length > 256) return 'RECORD_PROFILE_VALUE_TOO_LONG';
  }
  return null;
}

// Each rule below is a chain of `||`: the first refusal wins, later checks don't run.
function deployCode(r) {
  return (
    form.ticker(r.ticker) ||
    (r.name === undefined || (isText(r.name) && [...r.name].length <= 32) ? null : 'RECORD_BAD_TEXT') ||
    (Number.isInteger(r.decimals) && r.decimals >= 0 && r.decimals <= 8 ? null : 'RECORD_BAD_DECIMALS') ||
    form.amount(r.supply) ||
    (r.mint === 'open' || r.mint === 'issuer' ? null : 'RECORD_BAD_MINT_MODE') ||
    (r.mint === 'open' ? form.amount(r.mintLimit) : r.mintLimit !== undefined ? 'RECORD_BAD_SHAPE' : null)
  );
}

// A token amount {amount, ticker} or a name {name}: which one, or a refusal.
function tokenOrName(o, zeroOk) {
  if (keysAre(o, 'amount', 'ticker')) return form.ticker(o.ticker) || form.amount(o.amount, zeroOk) || 'token';
  if (keysAre(o, 'name')) return form.name(o.name) ?? 'name';
  return 'RECORD_BAD_SHAPE';
}
const kindOk = (k) => k === 'token' || k === 'name';

function offerCode(r) {
  if (!isObject(r.give) || !isObject(r.want)) return 'RECORD_BAD_SHAPE';
  const give = tokenOrName(r.give, false);
  if (!kindOk(give)) return give;
  const { payto, ...want } = r.want;
  let wants;
  if (keysAre(want, 'value')) {
    const c = form.amount(want.value, true);
    if (c) return c;
    wants = 'value';
  } else if (keysAre(want, 'amount', 'ticker')) {
    const c = form.ticker(want.ticker) || form.amount(want.amount, true);
    if (c) return c;
    if (give === 'token' && r.give.ticker === want.ticker) return 'RECORD_SAME_TOKEN';
    if (r.min !== undefined) return 'RECORD_BAD_SHAPE';
    wants = 'token';
  } else return 'RECORD_BAD_SHAPE';
  return (
    (Object.hasOwn(r.want, 'payto') ? form.address(payto) : null) ||
    minCode(r, give, wants, want) ||
    (r.bid === undefined ? null : form.hash(r.bid)) ||
    (r.taker === undefined ? null : form.address(r.taker)) ||
    form.memo(r.memo) ||
    form.ts(r.ts)
  );
}

function minCode(r, give, wants, want) {
  if (r.min === undefined) return null;
  if (give !== 'token' || wants !== 'value') return 'RECORD_BAD_SHAPE';
  return form.amount(r.min) ?? (BigInt(r.min) > BigInt(want.value) ? 'RECORD_MIN_ABOVE_WANT' : null);
}

function bidCode(r) {
  if (!isObject(r.want) || !isObject(r.give)) return 'RECORD_BAD_SHAPE';
  const want = tokenOrName(r.want, false);
  if (!kindOk(want)) return want;
  if (!keysAre(r.give, 'value')) return 'RECORD_BAD_SHAPE';
  return form.amount(r.give.value) || form.memo(r.memo) || form.ts(r.ts);
}

function ocancelCode(r) {
  if (r.ticker !== undefined && r.name !== undefined) return 'RECORD_BAD_SHAPE';
  return (
    (r.ticker === undefined ? null : form.ticker(r.ticker)) ||
    (r.name === undefined ? null : form.name(r.name)) ||
    (Object.keys(r).every((k) => k === 'v' || k === 't' || k === 'ticker' || k === 'name') ? null : 'RECORD_EXTRA_KEY')
  );
}

// Per type: the keys it may carry (null: its own check decides) and its rules in order.
const TYPES = {
  ncommit: [['commit'], (r) => form.hash(r.commit)],
  name: [['name', 'salt'], (r) => form.name(r.name) || (r.salt === undefined ? null : form.salt(r.salt))],
  nfinalize: [['name', 'salt'], (r) => form.name(r.name) || form.salt(r.salt)],
  nxfer: [['name', 'to'], (r) => form.name(r.name) || form.address(r.to)],
  nset: [['name', 'addr'], (r) => form.name(r.name) || form.address(r.addr)],
  nrenew: [['name'], (r) => form.name(r.name)],
  nprofile: [['name', 'p'], (r) => form.name(r.name) || profileCode(r.p)],
  deploy: [['ticker', 'name', 'decimals', 'supply', 'mint', 'mintLimit'], deployCode],
  mint: [['ticker', 'amount'], (r) => form.ticker(r.ticker) || (r.amount === undefined ? null : form.amount(r.amount))],
  transfer: [
    ['ticker', 'to', 'amount', 'memo', 'ts'],
    (r) => form.ticker(r.ticker) || form.address(r.to) || form.amount(r.amount) || form.memo(r.memo) || form.ts(r.ts),
  ],
  tmeta: [['ticker', 'hash'], (r) => form.ticker(r.ticker) || form.hash(r.hash)],
  offer: [['give', 'want', 'min', 'bid', 'taker', 'memo', 'ts'], offerCode],
  ocancel: [null, ocancelCode],
  bid: [['want', 'give', 'memo', 'ts'], bidCode],
  fclaim: [['offer'], (r) => form.hash(r.offer)],
};
export const RECORD_TYPES = Object.freeze(Object.keys(TYPES));
const TYPE_NAMES = new Map(RECORD_TYPES.map((t) => [t, t]));

function typeCode(r) {
  const rule = TYPES[r.t];
  if (!rule || !Object.hasOwn(TYPES, r.t)) return 'RECORD_UNKNOWN_TYPE';
  const [keys, check] = rule;
  // for-in, unlike Object.keys, makes no array of the keys.
  if (keys) for (const k in r) if (Object.hasOwn(r, k) && k !== 'v' && k !== 't' && !keys.includes(k)) return 'RECORD_EXTRA_KEY';
  return check(r);
}

// A high surrogate not followed by a low one, or a low one not after a high one.
function loneIn(s) {
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c < 0xd800 || c > 0xdfff) continue;
    if (c > 0xdbff) return true;
    const d = s.charCodeAt(i + 1);
    if (!(d >= 0xdc00 && d <= 0xdfff)) return true;
    i++;
  }
  return false;
}

function hasLoneSurrogate(v) {
  if (typeof v === 'string') return loneIn(v);
  if (v === null || typeof v !== 'object') return false;
  if (Array.isArray(v)) return v.some(hasLoneSurrogate);
  return Object.keys(v).some((k) => loneIn(k) || hasLoneSurrogate(v[k]));
}

// Every object's own keys enumerate in code-unit order, no deeper than the writer allows. Then a
// parsed record writes back through JSON.stringify exactly as through canonicalJson.
function keysInOrder(v, depth) {
  if (v === null || typeof v !== 'object') return true;
  if (depth >= MAX_DEPTH) return false;
  if (Array.isArray(v)) {
    for (let i = 0; i < v.length; i++) if (!keysInOrder(v[i], depth + 1)) return false;
    return true;
  }
  const keys = Object.keys(v);
  for (let i = 0; i < keys.length; i++) {
    if (i && !(keys[i - 1] < keys[i])) return false;
    if (!keysInOrder(v[keys[i]], depth + 1)) return false;
  }
  return true;
}


// The digest against a hash given as hex text (either case, with or without 0x), byte by byte.
function hashIs(digest, given) {
  const s = typeof given === 'string' ? given : String(given ?? '');
  const at = s.length > 1 && s.charCodeAt(0) === 48 && (s.charCodeAt(1) | 32) === 120 ? 2 : 0;
  if (s.length - at !== digest.length * 2) return false;
  for (let i = 0, k = at; i < digest.length; i++, k += 2) {
    const hi = digest[i] >> 4;
    const lo = digest[i] & 15;
    const a = s.charCodeAt(k);
    const b = s.charCodeAt(k + 1);
    if ((a !== LOWER[hi] && a !== UPPER[hi]) || (b !== LOWER[lo] && b !== UPPER[lo])) return false;
  }
  return true;
}

// The validated record, or its refusal code (a text). The text is encoded once: its length
// and its hash are of the same bytes. `scratch` (a recordScratch) is reused by a caller that
// checks many.
export function checkRecord(text, payloadHash, scratch = recordScratch()) {
  if (typeof text !== 'string') return 'RECORD_NOT_OBJECT';
  // Every code unit takes at least a byte.
  if (text.length > RECORD_MAX_BYTES) return 'RECORD_TOO_LARGE';
  const length = enc.encodeInto(text, scratch.bytes).written;
  if (length > RECORD_MAX_BYTES) return 'RECORD_TOO_LARGE';
  let r = scratch.reader.read(text);
  if (r === undefined) {
    try {
      r = JSON.parse(text);
    } catch {
      return 'RECORD_NOT_OBJECT';
    }
    if (!isObject(r)) return 'RECORD_NOT_OBJECT';
    // Keys that read as array indices ("9", "10") enumerate in number order, so a record with
    // keys out of enumeration order takes the sorting writer.
    try {
      if ((keysInOrder(r, 0) ? JSON.stringify(r) : canonicalJson(r)) !== text) return 'RECORD_NOT_CANONICAL';
    } catch {
      return 'RECORD_NOT_CANONICAL';
    }
  }
  if (!hashIs(scratch.hasher.digest(scratch.bytes, length), payloadHash)) return 'RECORD_HASH_MISMATCH';
  // The text is the record's JSON.stringify, which writes a lone surrogate only as a \ud escape.
  if (text.includes('\\ud') && hasLoneSurrogate(r)) return 'RECORD_LONE_SURROGATE';
  if (r.v !== 1 || typeof r.t !== 'string') return 'RECORD_NOT_V1';
  const code = typeCode(r);
  if (code) return code;
  // The type as the one shared text of its name, which those that branch on it compare at once.
  r.t = TYPE_NAMES.get(r.t);
  return r;
}

// A record of type `fields.t`, checked: its text for the uri and its hash for the payloadHash.
export function makeRecord(fields) {
  const record = { ...fields, v: 1 };
  const uri = canonicalJson(record);
  const payloadHash = hashText(uri);
  const checked = checkRecord(uri, payloadHash);
  if (typeof checked === 'string') throw new RecordError(checked);
  return { record: checked, uri, payloadHash };
}

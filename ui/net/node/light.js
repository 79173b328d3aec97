// The light client: follows a node's block headers from a built-in checkpoint, checks their
// links, difficulty and proof of work, and proves transactions by merkle branches against
// that verified chain. What a door says is believed only once it checks out here.
import { sha256 } from '@noble/hashes/sha2.js';
import { equalBytes, hexBytes, strip0x, to0x } from '../base/bytes.js';
import { decodeTx, strippedTx } from '../chain/tx.js';
import { nodeApi } from './api.js';
import { defaultNetwork } from '../base/settings.js';
import { refusal } from '../base/errors.js';
import { headerHasher } from './header-hash.js';

export const HEADER_BYTES = 84;
export const ANCHOR_EVERY = 1000;
const WINDOW = 45;
const SPACING = 120n;
const SOLVE_MIN = 1n;
const SOLVE_MAX = 1440n;
const SOLVE_MAX_N = 1440;
const PAGE = 2000;
const PAGES_AT_ONCE = 6;
// Headers checked between two calls of a page's pause (about a millisecond's work).
const PAUSE_EVERY = 250;
const ATTEMPTS = 3;
const MAX_PAST_ANCHOR = 100_000;
const ANCHOR_DEPTH = 200;
// A header's time may run at most this far ahead of this computer's clock.
const AHEAD_MAX_S = 7200;
// ... and must be above the median time of this many before it.
const MEDIAN_OF = 11;
const TAIL_FOR_MS = 10_000;
const PROOF_FOR_MS = 60_000;
const PROOFS_MAX = 4000;
// Stretches between anchors are re-read when dropped; this keeps the page's memory bounded.
const STRETCHES_MAX = 32;
const TWO_256 = 1n << 256n;
const ZERO32 = new Uint8Array(32);

const dsha256 = (b) => sha256(sha256(b));
export const blockHash = (header) => dsha256(header);

// ---- compact targets ----

// The target of compact bits, 0n when the form is invalid.
export function targetOf(bits) {
  let t;
  const exponent = bits >>> 24;
  const mantissa = BigInt(bits & 0xffffff);
  if (exponent === 0 || mantissa === 0n || mantissa & 0x800000n || exponent > 32) t = 0n;
  else if (exponent <= 3) t = mantissa >> BigInt(8 * (3 - exponent));
  else t = mantissa << BigInt(8 * (exponent - 3));
  if (t >= TWO_256) t = 0n;
  return t;
}

export function compactOf(target) {
  let n = 0;
  for (let t = target; t > 0n; t >>= 8n) n++;
  let mantissa = n <= 3 ? Number(target << BigInt(8 * (3 - n))) : Number(target >> BigInt(8 * (n - 3)));
  if (mantissa & 0x800000) {
    mantissa >>>= 8;
    n++;
  }
  return ((n << 24) | mantissa) >>> 0;
}

const limitBitsOf = (net) => Number(net.powLimitBits ?? 0x1e00ffff);

export function bitsAcceptable(bits, limitBits) {
  const t = targetOf(bits);
  return t !== 0n && t <= targetOf(limitBits);
}

// Proof of work: the hash read as a big-endian number is at most the target.
export function meetsTarget(hash, bits) {
  const t = targetOf(bits);
  if (t === 0n) return false;
  let v = 0n;
  for (const b of hash) v = (v << 8n) | BigInt(b);
  return v <= t;
}

// ---- headers ----

export function parseHeader(raw) {
  if (!(raw instanceof Uint8Array) || raw.length !== HEADER_BYTES) throw refusal('BAD_HEADER', 'length');
  const v = new DataView(raw.buffer, raw.byteOffset, HEADER_BYTES);
  return {
    version: v.getUint32(0, true),
    prev: to0x(raw.subarray(4, 36)),
    merkle: to0x(raw.subarray(36, 68)),
    time: Number(v.getBigUint64(68, true)),
    bits: v.getUint32(76, true),
    nonce: v.getUint32(80, true),
    hash: to0x(blockHash(raw)),
  };
}

// The bits of the block at `height`, from the headers before it (oldest first; the last 45
// are enough), each with `time` (BigInt seconds) and `bits`.
export function expectedBits(height, before, limitBits) {
  if (height === 0) return limitBits;
  const parent = before[before.length - 1];
  if (!parent || !bitsAcceptable(parent.bits, limitBits)) throw refusal('BAD_CHAIN', 'parent bits');
  if (height === 1) return parent.bits;
  const n = Math.min(WINDOW, height);
  if (before.length < n) throw refusal('BAD_CHAIN', 'short difficulty window');
  const w = before.slice(before.length - n);
  let weighted = 0n;
  let weights = 0n;
  for (let i = 1; i < n; i++) {
    let solve = w[i].time - w[i - 1].time;
    if (solve < SOLVE_MIN) solve = SOLVE_MIN;
    if (solve > SOLVE_MAX) solve = SOLVE_MAX;
    weighted += solve * BigInt(i);
    weights += BigInt(i);
  }
  const mean = weighted / weights;
  let sum = 0n;
  for (const h of w) {
    const t = targetOf(h.bits);
    if (t === 0n) throw refusal('BAD_CHAIN', 'window bits');
    sum += t;
  }
  let next = ((sum / BigInt(n)) * mean) / SPACING;
  const limit = targetOf(limitBits);
  if (next > limit) next = limit;
  if (next === 0n || next >= TWO_256) return limitBits;
  const bits = compactOf(next);
  return bitsAcceptable(bits, limitBits) ? bits : limitBits;
}

// What a sync computes once per distinct bits (targets, their bytes, work) and per steady
// window; one per client, for its limit, bounded.
export function chainMemo(limitBits) {
  const targets = new Map();
  const memo = {
    limitBits,
    alike: new Map(), // bits * 2048 + mean -> bits or a refusal's detail
    target(bits) {
      let t = targets.get(bits);
      if (t === undefined) {
        t = targetOf(bits);
        if (targets.size < 4096) targets.set(bits, t);
      }
      return t;
    },
    acceptable: (bits) => {
      const t = memo.target(bits);
      return t !== 0n && t <= memo.target(limitBits);
    },
    works: new Map(),
    bytes: new Map(),
  };
  return memo;
}

// The work a header of these bits stands for: 2^256 / (target + 1).
export function workOf(bits, memo = null) {
  let w = memo?.works.get(bits);
  if (w === undefined) {
    const t = targetOf(bits);
    w = t === 0n ? 0n : TWO_256 / (t + 1n);
    if (memo && memo.works.size < 4096) memo.works.set(bits, w);
  }
  return w;
}

// The same rule over the typed arrays a sync keeps, the window being [end − n, end): plain
// numbers for the solve times, one answer kept per (bits, mean) when the window's bits are all
// alike, and the BigInt path only for mixed bits or times at or above 2^53.
const SMALL = Array.from({ length: SOLVE_MAX_N + 1 }, (_, i) => BigInt(i));
export function expectedBitsFast(height, times, bits, end, limitBits, memo = chainMemo(limitBits)) {
  if (height === 0) return limitBits;
  if (end < 1 || !memo.acceptable(bits[end - 1])) throw refusal('BAD_CHAIN', 'parent bits');
  if (height === 1) return bits[end - 1];
  const n = Math.min(WINDOW, height);
  if (end < n) throw refusal('BAD_CHAIN', 'short difficulty window');
  const first = end - n;
  let weighted = 0;
  let same = true;
  const b0 = bits[first];
  for (let i = 1; i < n; i++) {
    const a = times[first + i - 1];
    const b = times[first + i];
    if (typeof a !== 'number' || typeof b !== 'number' || !(a < 2 ** 53 && b < 2 ** 53))
      return plainOver(height, times, bits, first, end, limitBits);
    let solve = b - a;
    if (solve < 1) solve = 1;
    else if (solve > SOLVE_MAX_N) solve = SOLVE_MAX_N;
    weighted += solve * i;
    if (bits[first + i] !== b0) same = false;
  }
  const mean = Math.floor(weighted / ((n * (n - 1)) / 2));
  if (same) {
    const key = b0 * 2048 + mean;
    let hit = memo.alike.get(key);
    if (hit === undefined) {
      // n equal targets average to that target exactly.
      hit = nextBits(targetOf(b0), mean, limitBits, 'window bits');
      if (memo.alike.size < 65536) memo.alike.set(key, hit);
    }
    if (typeof hit === 'string') throw refusal('BAD_CHAIN', hit);
    return hit;
  }
  let sum = 0n;
  for (let i = first; i < end; i++) {
    const t = memo.target(bits[i]);
    if (t === 0n) throw refusal('BAD_CHAIN', 'window bits');
    sum += t;
  }
  const r = nextBits(sum / SMALL[n], mean, limitBits, 'window bits');
  if (typeof r === 'string') throw refusal('BAD_CHAIN', r);
  return r;
}

// From the average target and the weighted mean, the bits (or the refusal text for an invalid
// average, which only equal invalid bits give).
function nextBits(average, mean, limitBits, invalid) {
  if (average === 0n) return invalid;
  let next = (average * SMALL[mean]) / SPACING;
  const limit = targetOf(limitBits);
  if (next > limit) next = limit;
  if (next === 0n || next >= TWO_256) return limitBits;
  const bits = compactOf(next);
  return bitsAcceptable(bits, limitBits) ? bits : limitBits;
}

function plainOver(height, times, bits, first, end, limitBits) {
  const before = [];
  for (let i = first; i < end; i++) before.push({ time: BigInt(times[i]), bits: bits[i] });
  return expectedBits(height, before, limitBits);
}

// ---- merkle branches ----

export function merkleRootOf(txid, index, branch = []) {
  let current = hexBytes(txid);
  if (current.length !== 32) throw refusal('BAD_PROOF', 'branch');
  let at = index;
  const pair = new Uint8Array(64);
  for (const entry of branch) {
    let h;
    try {
      h = hexBytes(entry?.hash ?? entry);
    } catch {
      throw refusal('BAD_PROOF', 'branch');
    }
    if (h.length !== 32) throw refusal('BAD_PROOF', 'branch');
    if (at % 2 === 0) {
      pair.set(current, 0);
      pair.set(h, 32);
    } else {
      pair.set(h, 0);
      pair.set(current, 32);
    }
    current = dsha256(pair);
    at = Math.floor(at / 2);
  }
  if (at !== 0) throw refusal('BAD_PROOF', 'index beyond the branch');
  return current;
}

// ---- a verified run of headers, kept compactly ----

class Run {
  constructor(start, hashInto, capacity = 256) {
    this.start = start;
    this.hashInto = hashInto;
    this.n = 0;
    this.raw = new Uint8Array(HEADER_BYTES * capacity);
    this.hashes = new Uint8Array(32 * capacity);
    this.times = new Float64Array(capacity);
    this.bits = new Uint32Array(capacity);
    this.view = new DataView(this.raw.buffer);
    this.huge = -Infinity; // the last height whose time is at or above 2^53
  }
  get end() {
    return this.start + this.n - 1;
  }
  has(height) {
    return height >= this.start && height <= this.end;
  }
  reserve(count) {
    if (count <= this.times.length) return;
    const size = Math.max(count, this.times.length * 2);
    const grow = (a, per) => {
      const r = new a.constructor(size * per);
      r.set(a.subarray(0, this.n * per));
      return r;
    };
    this.raw = grow(this.raw, HEADER_BYTES);
    this.hashes = grow(this.hashes, 32);
    this.times = grow(this.times, 1);
    this.bits = grow(this.bits, 1);
    this.view = new DataView(this.raw.buffer);
  }
  // Takes the header written at slot n (raw already there), hashes it unless `hash` is given.
  commit(hash) {
    const i = this.n;
    const at = i * HEADER_BYTES;
    if (hash) this.hashes.set(hash, i * 32);
    else this.hashInto(this.raw, at, this.hashes, i * 32);
    const time = this.view.getUint32(at + 68, true) + this.view.getUint32(at + 72, true) * 2 ** 32;
    this.times[i] = time;
    this.bits[i] = this.view.getUint32(at + 76, true);
    if (time >= 2 ** 53) this.huge = this.start + i;
    this.n++;
  }
  push(raw, hash) {
    this.reserve(this.n + 1);
    this.raw.set(raw, this.n * HEADER_BYTES);
    this.commit(hash);
  }
  header(height) {
    const i = height - this.start;
    return this.raw.subarray(i * HEADER_BYTES, (i + 1) * HEADER_BYTES);
  }
  hash(height) {
    const i = height - this.start;
    return this.hashes.subarray(i * 32, (i + 1) * 32);
  }
  time(height) {
    return this.times[height - this.start];
  }
  // time and bits of the last `count` headers, oldest first
  window(count) {
    const out = [];
    for (let h = Math.max(this.start, this.end - count + 1); h <= this.end; h++) {
      const at = (h - this.start) * HEADER_BYTES;
      out.push({ time: this.view.getBigUint64(at + 68, true), bits: this.bits[h - this.start] });
    }
    return out;
  }
  // The median time of the (up to) eleven headers before `height`.
  medianBefore(height) {
    const from = Math.max(this.start, height - MEDIAN_OF) - this.start;
    const to = height - this.start;
    // Honest chains mostly count up: then the middle one is the median.
    let rising = true;
    for (let i = from + 1; i < to && rising; i++) rising = this.times[i] > this.times[i - 1];
    if (rising) return this.times[from + ((to - from) >> 1)];
    const times = Array.from(this.times.subarray(from, to)).sort((a, b) => a - b);
    return times[times.length >> 1];
  }
  // The work of the headers from `height` to the end.
  workFrom(height, memo) {
    let w = 0n;
    for (let h = Math.max(height, this.start); h <= this.end; h++) w += workOf(this.bits[h - this.start], memo);
    return w;
  }
  // Is the previous-hash field of the header in slot i the hash in slot i − 1?
  linksAt(i) {
    const r = this.raw;
    const h = this.hashes;
    for (let k = 0, a = i * HEADER_BYTES + 4, b = (i - 1) * 32; k < 32; k++) if (r[a + k] !== h[b + k]) return false;
    return true;
  }
  // Keeps only the headers from `height` on.
  trimTo(height) {
    if (height <= this.start) return;
    const drop = Math.min(height - this.start, this.n);
    this.raw = this.raw.slice(drop * HEADER_BYTES);
    this.hashes = this.hashes.slice(drop * 32);
    this.times = this.times.slice(drop);
    this.bits = this.bits.slice(drop);
    this.view = new DataView(this.raw.buffer);
    this.start += drop;
    this.n -= drop;
  }
}

// Hex text of one header into `out` at `at`; false when it isn't 168 hex digits.
const HEX = new Int8Array(128).fill(-1);
for (let i = 0; i < 16; i++) {
  HEX['0123456789abcdef'.charCodeAt(i)] = i;
  HEX['0123456789ABCDEF'.charCodeAt(i)] = i;
}
function hexInto(text, out, at) {
  if (typeof text !== 'string' || text.length !== HEADER_BYTES * 2) return false;
  for (let i = 0; i < HEADER_BYTES; i++) {
    const a = text.charCodeAt(2 * i);
    const b = text.charCodeAt(2 * i + 1);
    const hi = a < 128 ? HEX[a] : -1;
    const lo = b < 128 ? HEX[b] : -1;
    if ((hi | lo) < 0) return false;
    out[at + i] = (hi << 4) | lo;
  }
  return true;
}

// Bytes of the target of `bits`, big-endian, for comparing hashes without BigInts.
function targetBytesOf(bits, memo) {
  let b = memo.bytes.get(bits);
  if (!b) {
    let v = memo.target(bits);
    b = new Uint8Array(32);
    for (let i = 31; i >= 0 && v > 0n; i--, v >>= 8n) b[i] = Number(v & 0xffn);
    if (memo.bytes.size < 4096) memo.bytes.set(bits, b);
  }
  return b;
}
function hashMeets(hashes, at, bits, memo) {
  if (memo.target(bits) === 0n) return false;
  const t = targetBytesOf(bits, memo);
  for (let i = 0; i < 32; i++) {
    const h = hashes[at + i];
    if (h !== t[i]) return h < t[i];
  }
  return true;
}

const prevOf = (raw) => raw.subarray(4, 36);
const bitsOf = (raw) => new DataView(raw.buffer, raw.byteOffset, HEADER_BYTES).getUint32(76, true);

function headerBytes(text) {
  let raw;
  try {
    raw = hexBytes(text);
  } catch {
    throw refusal('BAD_HEADER', 'length');
  }
  if (raw.length !== HEADER_BYTES) throw refusal('BAD_HEADER', 'length');
  return raw;
}

// ---- anchors ----

const HASH_RE = /^0x[0-9a-f]{64}$/;

export function builtInAnchors(net = defaultNetwork) {
  const hashes = net.checkpoints?.length ? net.checkpoints : net.firstBlockHash ? [net.firstBlockHash] : [];
  return { every: ANCHOR_EVERY, hashes: hashes.map((h) => String(h).toLowerCase()) };
}

const defaultStore = () => {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
};

export function anchorsKey(table) {
  return 'zel.anchors.' + strip0x(table.hashes[0] ?? '').slice(0, 12);
}

// The built-in table extended by the learned anchors in the store, when they fit it.
function loadAnchors(table, store) {
  const hashes = [...table.hashes];
  if (!hashes.length || !store) return hashes;
  try {
    const raw = store.getItem(anchorsKey(table));
    const j = raw ? JSON.parse(raw) : null;
    if (
      j &&
      j.every === table.every &&
      j.base === hashes[hashes.length - 1] &&
      Array.isArray(j.hashes) &&
      j.hashes.every((h) => typeof h === 'string' && HASH_RE.test(h))
    )
      hashes.push(...j.hashes);
  } catch {
    /* an unreadable value is ignored */
  }
  return hashes;
}

// ---- the client ----

export function lightClient(base, opts = {}) {
  const net = opts.network ?? defaultNetwork;
  const limitBits = limitBitsOf(net);
  const memo = chainMemo(limitBits);
  const hashInto = headerHasher();
  const api = opts.api ?? nodeApi(base, { fetch: opts.fetch });
  const now = opts.now ?? (() => Date.now());
  // Handed in by a page that must keep drawing: awaited every few hundred headers of a sync,
  // so that it decides when the page's thread is handed back.
  const pause = opts.pause ?? null;
  const store = opts.store === undefined ? defaultStore() : opts.store;
  const table = opts.anchors ?? builtInAnchors(net);
  const every = table.every ?? ANCHOR_EVERY;
  const builtIn = table.hashes.length;
  const anchors = loadAnchors({ every, hashes: table.hashes.map((h) => String(h).toLowerCase()) }, store);
  const anchorBytes = anchors.map((h) => hexBytes(h));
  // Other sources of the same chain (the own node, other doors): anchors are learned only from
  // heights one of them agrees on, and one showing a chain with more work wins over this node.
  const witnessList = typeof opts.witnesses === 'function' ? opts.witnesses : () => opts.witnesses ?? [];
  const witnessApis = new Map();
  const witnessApi = (w) => {
    if (typeof w !== 'string') return w;
    const key = w.replace(/\/$/, '');
    if (key === String(base).replace(/\/$/, '')) return null;
    if (!witnessApis.has(key)) witnessApis.set(key, nodeApi(key, { fetch: opts.fetch }));
    return witnessApis.get(key);
  };

  let tail = null; // Run, with `at` (ms) once verified
  let running = null;
  const stretches = new Map(); // anchor index -> Promise<Run>
  const proofs = new Map(); // txid -> { at, value: Promise }
  const authors = new Map(); // "txid:vout" -> Promise

  const newest = () => (anchors.length - 1) * every;

  // Every header of [from, from + count), page by page; fewer when the node runs out.
  async function readRange(from, count, source = api) {
    const out = [];
    while (out.length < count) {
      const want = Math.min(PAGE, count - out.length);
      const page = await source.headers(from + out.length, want);
      for (const h of page.slice(0, want)) out.push(headerBytes(h));
      if (page.length < want) break;
    }
    return out;
  }

  function linked(list) {
    const hashes = list.map((raw) => blockHash(raw));
    for (let i = 1; i < list.length; i++) if (!equalBytes(prevOf(list[i]), hashes[i - 1])) return null;
    return hashes;
  }

  // Checks the header written at the run's next slot as block c = run.end + 1 and takes it.
  function checkSlot(run, c) {
    const i = run.n;
    if (!run.linksAt(i)) throw refusal('BAD_CHAIN', `block ${c} doesn't follow block ${c - 1}`);
    const at = i * HEADER_BYTES;
    const time = run.view.getUint32(at + 68, true) + run.view.getUint32(at + 72, true) * 2 ** 32;
    if (time * 1000 > now() + AHEAD_MAX_S * 1000)
      throw refusal('BAD_CHAIN', `block ${c} is stamped more than two hours ahead of this computer's clock`);
    if (c > run.start && !(time > run.medianBefore(c)))
      throw refusal('BAD_CHAIN', `block ${c} isn't stamped after the median time of the eleven before it`);
    const bits = run.view.getUint32(at + 76, true);
    const expected =
      run.huge >= c - WINDOW ? expectedBits(c, run.window(WINDOW), limitBits) : expectedBitsFast(c, run.times, run.bits, i, limitBits, memo);
    if (bits !== expected) throw refusal('BAD_CHAIN', `block ${c} has the wrong difficulty`);
    run.commit();
    if (!hashMeets(run.hashes, i * 32, bits, memo)) {
      run.n--;
      throw refusal('BAD_CHAIN', `block ${c} has no valid proof-of-work`);
    }
  }

  // Writes a header's hex text into the run's next slot.
  function place(run, text) {
    if (!hexInto(text, run.raw, run.n * HEADER_BYTES)) run.raw.set(headerBytes(text), run.n * HEADER_BYTES);
  }

  async function fromAnchor(source = api) {
    if (!anchors.length) throw refusal('BAD_CHAIN', 'no anchors for this network');
    const tip = await source.tip();
    const past = tip - newest();
    if (past > MAX_PAST_ANCHOR) throw refusal('STALE_ANCHORS', `${past} blocks past this release's newest anchor`);
    const from = Math.max(0, newest() - WINDOW);
    const list = await readRange(from, newest() - from + 1, source);
    if (list.length !== newest() - from + 1 || !equalBytes(blockHash(list[list.length - 1]), anchorBytes.at(-1)))
      throw refusal('BAD_CHAIN', "the node's chain doesn't contain the anchored blocks");
    const hashes = linked(list);
    if (!hashes) throw refusal('BAD_CHAIN', "headers before the anchor don't link");
    const run = new Run(from, hashInto);
    list.forEach((raw, i) => run.push(raw, hashes[i]));
    return { run, tip };
  }

  // Appends verified pages; false when the node's chain forked away from the run. While the
  // tip lies ahead, up to six pages are in flight, and each is checked as the next ones come.
  async function extend(run, tip, source = api) {
    const inFlight = [];
    let next = run.end + 1;
    const ask = () => {
      const p = source.headers(next, PAGE);
      p.catch(() => {});
      inFlight.push(p);
      next += PAGE;
    };
    const ahead = tip === null ? 1 : Math.max(1, Math.min(PAGES_AT_ONCE, Math.ceil((tip - next + 1) / PAGE)));
    for (let k = 0; k < ahead; k++) ask();
    if (tip !== null) run.reserve(Math.max(run.n, tip - run.start + 1));
    while (inFlight.length) {
      const page = await inFlight.shift();
      if (tip !== null && next <= tip) ask();
      if (!page.length) return true;
      const count = Math.min(page.length, PAGE);
      run.reserve(run.n + count);
      place(run, page[0]);
      if (!run.linksAt(run.n)) return false;
      for (let k = 0; k < count; k++) {
        if (k) place(run, page[k]);
        checkSlot(run, run.end + 1);
        if (pause && k % PAUSE_EVERY === PAUSE_EVERY - 1) await pause();
      }
      if (page.length < PAGE) return true;
      if (!inFlight.length) ask();
      if (pause) await pause();
    }
    return true;
  }

  // Learns the anchors deep enough under the verified tip and no higher than `agreed`, the
  // height up to which another source showed the same chain.
  function learn(run, agreed) {
    const tip = run.end;
    const learned = [];
    for (let h = newest() + every; h <= tip - ANCHOR_DEPTH && h <= agreed && run.has(h); h += every) learned.push(run.hash(h));
    if (!learned.length) return;
    for (const hash of learned) {
      anchors.push(to0x(hash));
      anchorBytes.push(new Uint8Array(hash));
    }
    if (store) {
      try {
        store.setItem(
          anchorsKey({ hashes: anchors }),
          JSON.stringify({ every, base: anchors[builtIn - 1], hashes: anchors.slice(builtIn) }),
        );
      } catch {
        // a full store: the anchors stay learned for this page
      }
    }
    // Heights below the newest anchor are read by stretches from now on.
    run.trimTo(Math.max(0, newest() - WINDOW));
  }

  async function sync() {
    for (let attempt = 0; attempt < ATTEMPTS; attempt++) {
      let run = tail;
      let tip = null;
      if (!run) ({ run, tip } = await fromAnchor());
      tail = null;
      let same;
      try {
        same = await extend(run, tip);
      } catch (e) {
        // What was verified before the failure stays verified, but isn't fresh.
        run.at = 0;
        tail = run;
        throw e;
      }
      if (same) {
        let agreed;
        try {
          agreed = await consult(run);
        } catch (e) {
          // Another source's chain has more work: this node's isn't believed.
          tail = null;
          throw e;
        }
        learn(run, agreed);
        run.at = now();
        tail = run;
        return { height: run.end, hash: to0x(run.hash(run.end)) };
      }
    }
    throw refusal('BAD_CHAIN', "the node's chain keeps changing under us");
  }

  // The first height in [from, to] where `other` differs from `run` (to + 1 when none).
  function forkPoint(run, other, from, to) {
    let lo = from;
    let hi = to + 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (equalBytes(run.hash(mid), other.hash(mid))) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }

  // Asks the witnesses about the verified run: the height up to which one agrees (-1 when
  // none does). One that disagrees has its own chain verified; the one with more work since
  // the fork wins, and a refusal says so when it isn't this node's.
  async function consult(run) {
    const sources = witnessList().map(witnessApi).filter(Boolean);
    const answers = await Promise.all(
      sources.map(async (source) => {
        try {
          const at = Math.min(await source.tip(), run.end);
          if (at < run.start) return -1;
          const [text] = await source.headers(at, 1);
          if (text !== undefined && equalBytes(blockHash(headerBytes(text)), run.hash(at))) return at;
          const { run: other, tip } = await fromAnchor(source);
          if (!(await extend(other, tip, source))) return -1;
          const from = Math.max(run.start, other.start);
          const fork = forkPoint(run, other, from, Math.min(run.end, other.end));
          if (fork <= from) return -1;
          return other.workFrom(fork, memo) > run.workFrom(fork, memo) ? 'more work' : -1;
        } catch {
          // an unreachable or lying witness neither agrees nor objects
          return -1;
        }
      }),
    );
    if (answers.includes('more work')) throw refusal('BAD_CHAIN', 'another source shows a chain with more work');
    return Math.max(-1, ...answers);
  }

  function syncTail() {
    if (!running) running = sync().finally(() => (running = null));
    return running;
  }

  async function stretch(k) {
    let p = stretches.get(k);
    if (!p) {
      p = (async () => {
        const from = k * every;
        const list = await readRange(from, every + 1);
        if (
          list.length !== every + 1 ||
          !equalBytes(blockHash(list[0]), anchorBytes[k]) ||
          !equalBytes(blockHash(list[every]), anchorBytes[k + 1])
        )
          throw refusal('BAD_CHAIN', "headers don't match the anchors");
        const hashes = linked(list);
        if (!hashes) throw refusal('BAD_CHAIN', "headers between anchors don't link");
        const run = new Run(from, hashInto);
        list.forEach((raw, i) => run.push(raw, hashes[i]));
        return run;
      })();
      if (stretches.size >= STRETCHES_MAX) stretches.delete(stretches.keys().next().value);
      stretches.set(k, p);
      p.catch(() => stretches.get(k) === p && stretches.delete(k));
    }
    return p;
  }

  // An anchor's height lies in the stretches on both sides of it: one kept already serves it,
  // else the one below, which the height an anchor lower shares.
  function stretchFor(height) {
    const k = Math.floor(height / every);
    if (height % every !== 0 || k === 0) return k;
    return stretches.has(k) && !stretches.has(k - 1) ? k : k - 1;
  }

  async function headerAt(height, fresh = false) {
    if (!Number.isSafeInteger(height) || height < 0) throw refusal('BAD_PROOF', 'position');
    if (fresh || !tail || now() - tail.at >= TAIL_FOR_MS || height > tail.end) await syncTail();
    const run = tail;
    if (height > run.end) throw refusal('BAD_PROOF', "the block is beyond the node's own tip");
    const from = height >= run.start ? run : await stretch(stretchFor(height));
    const raw = from.header(height);
    return { ...parseHeader(raw), height, tip: run.end };
  }

  function proofOf(id, fresh) {
    const hit = proofs.get(id);
    if (!fresh && hit && now() - hit.at < PROOF_FOR_MS) return hit.value;
    if (proofs.size > PROOFS_MAX) proofs.clear();
    const value = api.proof(id);
    const entry = { at: now(), value };
    proofs.set(id, entry);
    value.catch(() => proofs.get(id) === entry && proofs.delete(id));
    return value;
  }

  function authorOf(tx) {
    const input = tx.inputs?.[0];
    if (!input) return Promise.resolve(null);
    const spent = hexBytes(input.txid);
    if (equalBytes(spent, ZERO32)) return Promise.resolve(null);
    const key = `${to0x(spent)}:${input.vout}`;
    let p = authors.get(key);
    if (!p) {
      p = (async () => {
        const proof = await proofOf(to0x(spent).slice(2), false);
        if (!proof?.ok) throw refusal('NOT_FOUND', 'the coin it spends');
        const coin = decodeTx(hexBytes(proof.tx_raw));
        if (!equalBytes(dsha256(strippedTx(coin)), spent)) throw refusal('BAD_PROOF', "the coin it spends isn't the one it names");
        return coin.outputs[input.vout]?.addr20 ?? null;
      })();
      authors.set(key, p);
      p.catch(() => authors.get(key) === p && authors.delete(key));
    }
    return p;
  }

  async function checkTx(txid, fresh = false) {
    const id = strip0x(String(txid)).toLowerCase();
    const proof = await proofOf(id, fresh);
    if (!proof?.ok) throw refusal('NOT_FOUND', typeof proof?.error === 'string' ? proof.error : undefined);
    let tx;
    try {
      tx = decodeTx(hexBytes(proof.tx_raw));
    } catch (e) {
      throw refusal('BAD_PROOF', `${e.message}`);
    }
    const stripped = strippedTx(tx);
    if (stripped.length === 64) throw refusal('BAD_PROOF', 'transaction size');
    if (to0x(dsha256(stripped)) !== '0x' + id) throw refusal('BAD_PROOF', "the transaction isn't the one asked for");
    const height = proof.height;
    const index = proof.tx_index;
    if (!Number.isSafeInteger(height) || height < 1 || !Number.isSafeInteger(index) || index < 0)
      throw refusal('BAD_PROOF', 'position');
    const branch = proof.merkle_branch ?? [];
    if (!Array.isArray(branch)) throw refusal('BAD_PROOF', 'branch');
    const root = merkleRootOf(id, index, branch);
    const author = authorOf(tx);
    author.catch(() => {});
    const header = await headerAt(height, fresh);
    if (to0x(root) !== header.merkle) {
      if (!fresh) return checkTx(txid, true);
      throw refusal('BAD_PROOF', 'not in that block');
    }
    return {
      txid: '0x' + id,
      tx,
      author: await author,
      height,
      index,
      blockHash: header.hash,
      depth: header.tip - height + 1,
    };
  }

  // A transaction's proof as the node gives it, unchecked, from the cache `authorOf` and
  // `checkTx` read too: a reader of many records that spend one another asks each once.
  const proof = (txid) => proofOf(strip0x(String(txid)).toLowerCase(), false);

  return { syncTail, headerAt, authorOf, checkTx, proof, anchors: () => ({ every, hashes: [...anchors] }) };
}

// The light client: follows a node's block headers from a built-in checkpoint, checks their
// links, difficulty and proof of work, and proves transactions by merkle branches against
// that verified chain. What a door says is believed only once it checks out here.
import { sha256 } from '@noble/hashes/sha2.js';
import { equalBytes, hexBytes, strip0x, to0x } from '../base/bytes.js';
import { decodeTx, strippedTx } from '../chain/tx.js';
import { nodeApi } from './api.js';
import { defaultNetwork } from '../base/settings.js';
import { refusal } from '../base/errors.js';

export const HEADER_BYTES = 84;
export const ANCHOR_EVERY = 1000;
const WINDOW = 45;
const SPACING = 120n;
const SOLVE_MIN = 1n;
const SOLVE_MAX = 1440n;
const PAGE = 2000;
const PAGES_AT_ONCE = 6;
const ATTEMPTS = 3;
const MAX_PAST_ANCHOR = 100_000;
const ANCHOR_DEPTH = 200;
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
  constructor(start) {
    this.start = start;
    this.n = 0;
    this.raw = new Uint8Array(HEADER_BYTES * 256);
    this.hashes = new Uint8Array(32 * 256);
  }
  get end() {
    return this.start + this.n - 1;
  }
  has(height) {
    return height >= this.start && height <= this.end;
  }
  push(raw, hash) {
    if ((this.n + 1) * HEADER_BYTES > this.raw.length) {
      const r = new Uint8Array(this.raw.length * 2);
      r.set(this.raw);
      this.raw = r;
      const h = new Uint8Array(this.hashes.length * 2);
      h.set(this.hashes);
      this.hashes = h;
    }
    this.raw.set(raw, this.n * HEADER_BYTES);
    this.hashes.set(hash, this.n * 32);
    this.n++;
  }
  header(height) {
    const i = height - this.start;
    return this.raw.subarray(i * HEADER_BYTES, (i + 1) * HEADER_BYTES);
  }
  hash(height) {
    const i = height - this.start;
    return this.hashes.subarray(i * 32, (i + 1) * 32);
  }
  // time and bits of the last `count` headers, oldest first
  window(count) {
    const out = [];
    const v = new DataView(this.raw.buffer);
    for (let h = Math.max(this.start, this.end - count + 1); h <= this.end; h++) {
      const at = (h - this.start) * HEADER_BYTES;
      out.push({ time: v.getBigUint64(at + 68, true), bits: v.getUint32(at + 76, true) });
    }
    return out;
  }
  // Keeps only the headers from `height` on.
  trimTo(height) {
    if (height <= this.start) return;
    const drop = Math.min(height - this.start, this.n);
    this.raw = this.raw.slice(drop * HEADER_BYTES);
    this.hashes = this.hashes.slice(drop * 32);
    this.start += drop;
    this.n -= drop;
  }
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
  const api = opts.api ?? nodeApi(base, { fetch: opts.fetch });
  const now = opts.now ?? (() => Date.now());
  const store = opts.store === undefined ? defaultStore() : opts.store;
  const table = opts.anchors ?? builtInAnchors(net);
  const every = table.every ?? ANCHOR_EVERY;
  const builtIn = table.hashes.length;
  const anchors = loadAnchors({ every, hashes: table.hashes.map((h) => String(h).toLowerCase()) }, store);
  const anchorBytes = anchors.map((h) => hexBytes(h));

  let tail = null; // Run, with `at` (ms) once verified
  let running = null;
  const stretches = new Map(); // anchor index -> Promise<Run>
  const proofs = new Map(); // txid -> { at, value: Promise }
  const authors = new Map(); // "txid:vout" -> Promise

  const newest = () => (anchors.length - 1) * every;

  // Every header of [from, from + count), page by page; fewer when the node runs out.
  async function readRange(from, count) {
    const out = [];
    while (out.length < count) {
      const want = Math.min(PAGE, count - out.length);
      const page = await api.headers(from + out.length, want);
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

  function checkNext(run, raw, c) {
    if (!equalBytes(prevOf(raw), run.hash(c - 1))) throw refusal('BAD_CHAIN', `block ${c} doesn't follow block ${c - 1}`);
    const bits = bitsOf(raw);
    if (bits !== expectedBits(c, run.window(WINDOW), limitBits)) throw refusal('BAD_CHAIN', `block ${c} has the wrong difficulty`);
    const hash = blockHash(raw);
    if (!meetsTarget(hash, bits)) throw refusal('BAD_CHAIN', `block ${c} has no valid proof-of-work`);
    return hash;
  }

  async function fromAnchor() {
    if (!anchors.length) throw refusal('BAD_CHAIN', 'no anchors for this network');
    const tip = await api.tip();
    const past = tip - newest();
    if (past > MAX_PAST_ANCHOR) throw refusal('STALE_ANCHORS', `${past} blocks past this release's newest anchor`);
    const from = Math.max(0, newest() - WINDOW);
    const list = await readRange(from, newest() - from + 1);
    if (list.length !== newest() - from + 1 || !equalBytes(blockHash(list[list.length - 1]), anchorBytes.at(-1)))
      throw refusal('BAD_CHAIN', "the node's chain doesn't contain the anchored blocks");
    const hashes = linked(list);
    if (!hashes) throw refusal('BAD_CHAIN', "headers before the anchor don't link");
    const run = new Run(from);
    list.forEach((raw, i) => run.push(raw, hashes[i]));
    return { run, tip };
  }

  // Appends verified pages; false when the node's chain forked away from the run.
  async function extend(run, tip) {
    for (;;) {
      const next = run.end + 1;
      const ahead = tip === null ? 1 : Math.max(1, Math.min(PAGES_AT_ONCE, Math.ceil((tip - next + 1) / PAGE)));
      const pages = await Promise.all(Array.from({ length: ahead }, (_, k) => api.headers(next + k * PAGE, PAGE)));
      for (const page of pages) {
        if (!page.length) return true;
        const first = headerBytes(page[0]);
        if (!equalBytes(prevOf(first), run.hash(run.end))) return false;
        for (const text of page.slice(0, PAGE)) {
          const raw = headerBytes(text);
          const c = run.end + 1;
          run.push(raw, checkNext(run, raw, c));
        }
        if (page.length < PAGE) return true;
      }
    }
  }

  function learn(run) {
    const tip = run.end;
    const learned = [];
    for (let h = newest() + every; h <= tip - ANCHOR_DEPTH && run.has(h); h += every) learned.push(run.hash(h));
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
        learn(run);
        run.at = now();
        tail = run;
        return { height: run.end, hash: to0x(run.hash(run.end)) };
      }
    }
    throw refusal('BAD_CHAIN', "the node's chain keeps changing under us");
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
        const run = new Run(from);
        list.forEach((raw, i) => run.push(raw, hashes[i]));
        return run;
      })();
      if (stretches.size >= STRETCHES_MAX) stretches.delete(stretches.keys().next().value);
      stretches.set(k, p);
      p.catch(() => stretches.get(k) === p && stretches.delete(k));
    }
    return p;
  }

  async function headerAt(height, fresh = false) {
    if (!Number.isSafeInteger(height) || height < 0) throw refusal('BAD_PROOF', 'position');
    if (fresh || !tail || now() - tail.at >= TAIL_FOR_MS || height > tail.end) await syncTail();
    const run = tail;
    if (height > run.end) throw refusal('BAD_PROOF', "the block is beyond the node's own tip");
    const from = height >= run.start ? run : await stretch(Math.floor(height / every));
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

  return { syncTail, headerAt, authorOf, checkTx, anchors: () => ({ every, hashes: [...anchors] }) };
}

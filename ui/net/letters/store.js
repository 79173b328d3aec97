// What the letters keep in local storage between checks: the letter records read so far, and
// the writes remembered until all their records are in blocks. Both are bounded, and a storage
// that is full is told to the caller, never passed over.
import { LETTERS_FROM } from './boxes.js';
import { NetError } from '../base/errors.js';
import { cacheBytes, entryBytes } from '../base/storage.js';

export const LRECS = 'quorvel.lrecs';
export const LOUT = 'quorvel.lout';
export const LRECS_MAX = 3000;
export const LOUT_MAX = 100;
export const LOUT_WAIT_MS = 600000;
export const LOUT_FOR_MS = 7 * 86400000;
export const OUTBOX_FULL = 'Too many letters are still going out. Try again in a few minutes.';

const isRecord = (r) =>
  r && typeof r === 'object' && typeof r.id === 'string' && typeof r.uri === 'string' && typeof r.proposer === 'string';

function readJson(storage, key) {
  try {
    const raw = storage?.getItem(key);
    return raw ? JSON.parse(raw) : null;
  } catch {
    return null;
  }
}

function writeJson(storage, key, value) {
  if (!storage) return false;
  try {
    storage.setItem(key, JSON.stringify(value));
    return true;
  } catch {
    return false;
  }
}

const empty = (from = LETTERS_FROM) => ({ to: from - 1, box: [], let: [] });

// Past the bound the oldest notes go first: letters once opened are kept on their own, while
// letterboxes and openings are what later letters are read with.
export function bounded(state, max = LRECS_MAX) {
  const over = state.box.length + state.let.length - max;
  if (over <= 0) return state;
  const all = [...state.box, ...state.let].map((r, i) => ({ r, i, rank: r.uri.startsWith('ln2.') ? 0 : 1 }));
  all.sort((x, y) => x.rank - y.rank || x.r.height - y.r.height || x.r.pos - y.r.pos || x.i - y.i);
  const drop = new Set(all.slice(0, over).map((x) => x.r));
  const keep = (list) => list.filter((r) => !drop.has(r));
  return { to: state.to, box: keep(state.box), let: keep(state.let) };
}

// `from`: where a network's letter records start (a local network's from its first block).
// `bytes`: what the records may take of the storage, as the web view counts it.
export function recordCache(storage, { max = LRECS_MAX, from = LETTERS_FROM, bytes = cacheBytes(LRECS) } = {}) {
  const count = (s) => s.box.length + s.let.length;
  // Within the bytes, by the same order as the bound: the oldest notes go first.
  function fitted(state) {
    let s = state;
    for (;;) {
      const size = entryBytes(LRECS, JSON.stringify(s));
      if (size <= bytes || !count(s)) return s;
      s = bounded(s, Math.min(count(s) - 1, Math.floor((count(s) * bytes) / size)));
    }
  }
  return {
    // Anything missing or of a wrong shape reads as nothing read yet.
    load() {
      const j = readJson(storage, LRECS);
      if (!j || !Number.isSafeInteger(j.to) || !Array.isArray(j.box) || !Array.isArray(j.let)) return empty(from);
      return { to: j.to, box: j.box.filter(isRecord), let: j.let.filter(isRecord) };
    },
    // The records of both domains appended (those not held yet), read up to `to`.
    merge(state, box, lets, to) {
      const held = new Set([...state.box, ...state.let].map((r) => r.id));
      const fresh = (list) => list.filter((r) => isRecord(r) && !held.has(r.id) && held.add(r.id));
      return bounded({ to, box: [...state.box, ...fresh(box)], let: [...state.let, ...fresh(lets)] }, max);
    },
    // False when the storage took nothing: what it held before stands, so the next reading
    // covers these heights again rather than skipping them.
    save(state) {
      const s = fitted(state);
      if (writeJson(storage, LRECS, s)) return true;
      const half = bounded(s, Math.floor(count(s) / 2));
      return writeJson(storage, LRECS, half);
    },
  };
}

const isWrite = (w) =>
  w && typeof w === 'object' && typeof w.topic === 'string' && Array.isArray(w.uris) && w.uris.every((u) => typeof u === 'string') && Number.isFinite(w.at);
const TXID_RE = /^(0x)?[0-9a-f]{64}$/;

// Writes remembered until all their records are in blocks. The page's copy changes only once
// the storage has taken the change: a refused save leaves both as they were, so a write the
// window says wasn't sent is neither sent later from memory nor after a reload.
export function outbox(storage, { max = LOUT_MAX } = {}) {
  let list = null;
  const load = () => {
    if (list) return list;
    const j = readJson(storage, LOUT);
    list = Array.isArray(j) ? j.filter(isWrite) : [];
    return list;
  };
  let stored = true;
  const commit = (next) => {
    if (!writeJson(storage, LOUT, next)) return false;
    list = next;
    stored = true;
    return true;
  };
  const replace = (w, next) => commit(load().map((x) => (x === w ? next : x)));
  const full = (detail) => new NetError('STORAGE_FULL', "The write isn't kept: the storage is full.", detail);
  // The write with the n-th text's transaction id, or null for an id or a text that isn't one.
  const withId = (w, n, txid) => {
    const id = String(txid).toLowerCase();
    if (!TXID_RE.test(id) || n < 0 || n >= w.uris.length) return null;
    const txids = [...(w.txids ?? [])];
    txids[n] = id;
    return { ...w, txids };
  };
  const box = {
    list: () => [...load()],
    // Whether the storage holds what the page holds.
    get stored() {
      return stored;
    },
    // Refused before anything is sent when the outbox is full, or the storage won't keep it.
    remember(topic, uris, at) {
      load();
      if (list.length >= max) throw new NetError('OUTBOX_FULL', OUTBOX_FULL);
      const w = { topic, uris: [...uris], at };
      if (!commit([...list, w])) throw full({ n: 0 });
      return w;
    },
    // Gone from the page at once. A storage that refuses even the smaller list has the key
    // taken out and written anew, so that a reload never finds the write and sends it unasked.
    forget(w) {
      const next = load().filter((x) => x !== w);
      if (commit(next)) return true;
      list = next;
      try {
        storage?.removeItem(LOUT);
      } catch {
        // the write below tells
      }
      stored = writeJson(storage, LOUT, next);
      return stored;
    },
    // The transaction that carries the n-th text, so that a later look can ask the node
    // whether it was ever seen before sending that text again. The write as it now stands.
    noteSent(w, n, txid) {
      const next = withId(w, n, txid);
      return next && replace(w, next) ? next : w;
    },
    // The same, before the transaction goes out: a write whose id can't be kept on disk must
    // not go out, or a reload would find it unsent and pay for it again.
    keepSending(w, n, txid) {
      const next = withId(w, n, txid);
      if (!next) return w;
      if (!replace(w, next)) throw full({ n });
      return next;
    },
    // Sent again: it waits its 10 minutes afresh. The ids stay, those of the texts sent now
    // kept over the old ones, so a text the node still holds from before is not sent a third time.
    again(w, at) {
      const next = { ...w, at };
      return replace(w, next) ? next : w;
    },
  };
  return box;
}

// What to do with each remembered write, given the person's own record texts by domain:
// forget it (all in, or older than 7 days), wait (younger than 10 minutes), or send the
// texts still missing. `known` says whether the node has seen a transaction (its mempool or
// the address's activity): a text whose transaction it knows is on its way, not lost, and
// sending it again would write and pay for it twice.
export function resendPlan(writes, ownTexts, now, known = () => false) {
  const plan = { forget: [], wait: [], send: [] };
  for (const w of writes) {
    const have = ownTexts(w.topic) ?? new Set();
    const missing = w.uris.filter((u) => !have.has(u));
    if (!missing.length || now - w.at > LOUT_FOR_MS) plan.forget.push(w);
    else if (now - w.at < LOUT_WAIT_MS) plan.wait.push(w);
    else {
      const lost = w.uris.filter((u, i) => !have.has(u) && !(w.txids?.[i] && known(w.txids[i])));
      if (lost.length) plan.send.push({ write: w, missing: lost });
      else plan.wait.push(w);
    }
  }
  return plan;
}

// The transaction ids of remembered writes that are still to be asked about.
export const askedTxids = (writes) => [...new Set(writes.flatMap((w) => (w.txids ?? []).filter(Boolean)))];

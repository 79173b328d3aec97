// The name-ledger replay: every record and attestation of the name service, in one fixed order,
// gives the state of names, tokens and offers at a tip. A pure function of its events.
import { byCodeUnit } from '../base/bytes.js';
import { canonicalJson, checkRecord, nameCommit, isNameSyntax, recordScratch, RESERVED_NAMES } from './records.js';
import { defaultNetwork } from '../base/settings.js';
import {
  ACTIVATION_HEIGHT, V11_HEIGHT, V15_HEIGHT, V19_HEIGHT, V21_HEIGHT, V23_HEIGHT, V25_HEIGHT, V26_HEIGHT, V29_HEIGHT,
  NAME_YEAR_EPOCHS, RESERVATION_FREEZE, RESERVATION_DEADLINE, MAX_PENDING, ZERO_ADDRESS,
  epochOf, revealWindow, paidThrough, isLapsed, inGrace, yearFee, lapsePremium,
} from './rules.js';
import * as market from './tokens.js';

export const APPLIED_CODES = Object.freeze([
  'TOKEN_DEPLOYED', 'TOKEN_MINTED', 'TOKEN_TRANSFERRED', 'TOKEN_META_SET', 'NAME_COMMITTED', 'NAME_REGISTERED',
  'NAME_REGISTERED_DISPLACED', 'NAME_RESERVED', 'NAME_RESERVED_DISPLACED', 'NAME_RECAPTURE_RESERVED',
  'NAME_RECAPTURE_RESERVED_DISPLACED', 'NAME_RECLAIMED', 'NAME_FINALIZED', 'NAME_RECAPTURE_FINALIZED',
  'NAME_TRANSFERRED', 'NAME_ADDR_SET', 'NAME_PROFILE_SET', 'NAME_RENEWED', 'OFFER_CREATED', 'OFFER_BULK_CANCELLED',
  'OFFER_CANCELLED', 'BID_CREATED', 'BID_CANCELLED', 'FILL_APPLIED', 'FILL_PARTIAL', 'CLAIM_GRANTED',
]);
const APPLIED = new Set(APPLIED_CODES);

// ---- the due-time queue: offers, bids, reservations and recaptures by height ----

class DueQueue {
  constructor() {
    this.heap = [];
    this.seq = 0;
  }
  less(a, b) {
    return a.due < b.due || (a.due === b.due && a.seq < b.seq);
  }
  push(due, value) {
    const h = this.heap;
    h.push({ due, seq: this.seq++, value });
    for (let i = h.length - 1; i > 0; ) {
      const p = (i - 1) >> 1;
      if (!this.less(h[i], h[p])) break;
      const x = h[i];
      h[i] = h[p];
      h[p] = x;
      i = p;
    }
  }
  peek() {
    return this.heap[0];
  }
  pop() {
    const h = this.heap;
    const top = h[0];
    const last = h.pop();
    if (h.length) {
      h[0] = last;
      for (let i = 0; ; ) {
        const l = 2 * i + 1;
        const r = l + 1;
        let m = i;
        if (l < h.length && this.less(h[l], h[m])) m = l;
        if (r < h.length && this.less(h[r], h[m])) m = r;
        if (m === i) break;
        const x = h[i];
        h[i] = h[m];
        h[m] = x;
        i = m;
      }
    }
    return top;
  }
}

// ---- events: checked, ordered, each txid once ----

// Ids and addresses come lower case already; a text with nothing to change is kept, not copied.
// (Patterns are named once: one written inside a function is a new object each time it runs.)
const UPPER_OR_WIDE = /[^\0-@[-\x7f]/;
const DIGITS = /^[0-9]+$/;
const lower = (v) => (typeof v === 'string' && !UPPER_OR_WIDE.test(v) ? v : String(v ?? '').toLowerCase());

function normal(e) {
  if (!e || typeof e !== 'object') return null;
  const { height } = e;
  const pos = e.pos ?? 0;
  if (!Number.isSafeInteger(height) || height < 0 || !Number.isSafeInteger(pos)) return null;
  const paidTo = e.paidTo && typeof e.paidTo === 'object' ? e.paidTo : {};
  if (e.kind === 'propose' && typeof e.id === 'string') {
    const x = typeof e.expiresEpoch === 'bigint' ? Number(e.expiresEpoch) : e.expiresEpoch;
    // `type` is the record's, known once it is read: a slot of its own from the start.
    return { kind: 'propose', id: lower(e.id), proposer: lower(e.proposer), uri: e.uri, payloadHash: e.payloadHash, expiresEpoch: x, height, pos, paidTo, type: undefined };
  }
  if (e.kind === 'attest' && typeof e.txid === 'string')
    return {
      kind: 'attest', txid: lower(e.txid), proposalId: lower(e.proposalId), attester: lower(e.attester),
      score: e.score, confidence: e.confidence, height, pos, paidTo,
    };
  return null;
}

const idOf = (e) => (e.kind === 'propose' ? e.id : e.txid);
const fallbackKey = (e) => {
  try {
    return canonicalJson(e);
  } catch {
    return '';
  }
};

// Height; proposes before attestations; position; id by code unit. Events that still tie (one
// txid listed with different contents) are ordered by their whole text, so any input order
// gives the same replay.
export function compareEvents(a, b) {
  return (
    a.height - b.height ||
    (a.kind === 'propose' ? 0 : 1) - (b.kind === 'propose' ? 0 : 1) ||
    a.pos - b.pos ||
    byCodeUnit(idOf(a), idOf(b)) ||
    byCodeUnit(fallbackKey(a), fallbackKey(b))
  );
}

// The same txid listed twice is applied twice below V29 (as every reader of the ledger did
// then) and once from V29 on. Merging overlapping pages is the reader's job, not this one's.
export function orderEvents(events) {
  const list = [];
  // Index loops over the long lists: a for-of there made an iterator result an event.
  if (Array.isArray(events))
    for (let i = 0; i < events.length; i++) {
      const n = normal(events[i]);
      if (n) list.push(n);
    }
  else
    for (const e of events ?? []) {
      const n = normal(e);
      if (n) list.push(n);
    }
  list.sort(compareEvents);
  return dropRepeats(list);
}

// The sorted list without the repeats the ledger drops (in place). The ids seen are kept in an
// open-addressed table of their positions, hashed from their text: at a million events a Set
// of texts spends more on its own bookkeeping than on the ids.
function dropRepeats(list) {
  let size = 16;
  while (size < 2 * list.length) size *= 2;
  const mask = size - 1;
  const slots = new Int32Array(size).fill(-1);
  const ids = [];
  let kept = 0;
  for (let k = 0; k < list.length; k++) {
    const e = list[k];
    const id = idOf(e);
    let h = 0x811c9dc5;
    for (let i = 0; i < id.length; i++) h = Math.imul(h ^ id.charCodeAt(i), 0x01000193);
    let at = h & mask;
    let seen = false;
    for (let s = slots[at]; s >= 0; s = slots[at]) {
      if (ids[s] === id) {
        seen = true;
        break;
      }
      at = (at + 1) & mask;
    }
    if (seen) {
      if (e.height >= V29_HEIGHT) continue;
    } else {
      slots[at] = ids.length;
      ids.push(id);
    }
    list[kept++] = e;
  }
  list.length = kept;
  return list;
}

// ---- the replay's state ----

function newState(treasury) {
  const L = {
    treasury, h: 0, at: null, feesPaid: 0n, log: [], deferred: [], queue: new DueQueue(), lastSwept: -1, cut: false,
    names: new Map(), commits: new Map(), recaptures: new Map(), byOwner: new Map(), recapturesBy: new Map(),
    tokens: new Map(), balances: new Map(), offers: new Map(), bids: new Map(), fclaims: new Map(),
    locks: new Map(), bySeller: new Map(), byName: new Map(), holds: new Map(), scratch: recordScratch(),
  };
  L.out = (e, code, note, moves, kind) => {
    const entry = { height: e.height, pos: e.pos, id: idOf(e), kind: kind ?? e.type, ok: APPLIED.has(code), code };
    if (note !== undefined) entry.note = note;
    if (moves?.length) {
      const m = [];
      for (const x of moves) if (x.amount !== 0n) m.push({ ...x, amount: x.amount.toString() });
      if (m.length) entry.moves = m;
    }
    L.log.push(entry);
  };
  // A reservation past its deadline counts as absent, swept or not.
  L.liveName = (name) => {
    const entry = L.names.get(name);
    return entry && entry.pending && entry.finalizeBy < L.h ? undefined : entry;
  };
  return L;
}

const feeOf = (L, e) => {
  const v = e.paidTo[L.treasury];
  if (v === undefined) return 0n;
  return typeof v === 'string' && DIGITS.test(v) ? BigInt(v) : 0n;
};

// ---- the sweep ----

function dueNow(L, value, at) {
  const { kind, item } = value;
  if (kind === 'offer' || kind === 'bid') return market.expireDue(L, kind, item, at);
  if (kind === 'reservation') {
    if (L.names.get(item.name) === item && item.pending && item.finalizeBy < at) L.names.delete(item.name);
  } else if (L.recaptures.get(item.name) === item && item.finalizeBy < at) L.recaptures.delete(item.name);
  return undefined;
}

function drain(L, upTo) {
  while (L.queue.peek() && L.queue.peek().due <= upTo) {
    const { due, value } = L.queue.pop();
    dueNow(L, value, due);
  }
}

function sweepTo(L, h) {
  if (h < L.lastSwept) {
    market.expireAll(L, h);
    for (const r of [...L.names.values()]) if (r.pending) dueNow(L, { kind: 'reservation', item: r }, h);
    for (const r of [...L.recaptures.values()]) dueNow(L, { kind: 'recapture', item: r }, h);
    return;
  }
  if (!L.cut && h >= V21_HEIGHT) {
    drain(L, V21_HEIGHT - 1);
    L.cut = true;
    market.refileCut(L);
  }
  drain(L, h);
  L.lastSwept = h;
}

// ---- names ----

const NAME_TAKEN = ['NAME_TAKEN_EARLIER', 'name taken (earlier anchor wins)'];

// Effective height, then position, then id.
const earlier = (a, b) =>
  a.effHeight < b.effHeight || (a.effHeight === b.effHeight && (a.pos < b.pos || (a.pos === b.pos && a.id < b.id)));

function indexAdd(map, key, name) {
  let s = map.get(key);
  if (!s) map.set(key, (s = new Set()));
  s.add(name);
}

// Other live reservations (or recaptures) of one owner, read from the owner's index.
function liveOthers(L, index, table, owner, name) {
  const names = index.get(owner);
  if (!names) return 0;
  let n = 0;
  // Deleting the name being visited leaves a Set's iteration going on with the rest.
  for (const other of names) {
    const r = table(other);
    if (!r || r.owner !== owner || (table === L.liveName && !r.pending)) {
      names.delete(other);
      continue;
    }
    if (other !== name && L.h <= r.finalizeBy) n++;
  }
  return n;
}

const deadline = (eff) => eff + RESERVATION_DEADLINE;

function reserve(L, entry) {
  L.names.set(entry.name, entry);
  indexAdd(L.byOwner, entry.owner, entry.name);
  L.queue.push(entry.finalizeBy + 1, { kind: 'reservation', item: entry });
}

function reveal(L, e, r, who, fee) {
  const h = L.h;
  const name = r.name;
  if (h < V11_HEIGHT) return L.out(e, 'GATE_NOT_ACTIVE', 'before v1.1 activation');
  let eff = h;
  if (r.salt !== undefined) {
    const c = L.commits.get(nameCommit(name, r.salt, who, L.scratch));
    if (c === undefined || !(c < h && h - c <= revealWindow(h)))
      return L.out(e, 'NAME_NO_COMMIT', 'no valid in-window commit for this reveal');
    eff = c;
  }
  const mine = { name, owner: who, effHeight: eff, pos: e.pos, id: e.id, height: h, locked: false };
  const cur = L.liveName(name);

  if (cur && !cur.pending && h >= V15_HEIGHT && isLapsed(cur, epochOf(h))) {
    if (h >= V26_HEIGHT) {
      if (r.salt === undefined) return L.out(e, 'NAME_SALT_REQUIRED', 'v2.6: recapture requires a commit-reveal (salt)');
      const prior = L.recaptures.get(name);
      const live = prior && h <= prior.finalizeBy;
      if (live && !earlier(mine, prior)) return L.out(e, 'NAME_TAKEN_EARLIER', 'recapture already reserved (earlier anchor wins)');
      if (liveOthers(L, L.recapturesBy, (n) => L.recaptures.get(n), who, name) >= MAX_PENDING)
        return L.out(e, 'CAP_PENDING_RECAPTURES', 'too many pending recaptures (max reached)');
      const rc = { name, owner: who, effHeight: eff, pos: e.pos, id: e.id, height: h, finalizeBy: deadline(eff) };
      L.recaptures.set(name, rc);
      indexAdd(L.recapturesBy, who, name);
      L.queue.push(rc.finalizeBy + 1, { kind: 'recapture', item: rc });
      return live
        ? L.out(e, 'NAME_RECAPTURE_RESERVED_DISPLACED', 'recapture reserved (displaced prior reservation)')
        : L.out(e, 'NAME_RECAPTURE_RESERVED', 'recapture reserved (pending finalize)');
    }
    if (fee < lapsePremium(name, h, cur)) return L.out(e, 'TREASURY_FEE_UNPAID', 'lapsed-name claim fee unpaid (decaying premium)');
    market.voidNameOffers(L, name);
    L.feesPaid += fee;
    L.names.set(name, { ...mine, viaFill: true, paidThroughEpoch: epochOf(h) + NAME_YEAR_EPOCHS });
    return L.out(e, 'NAME_RECLAIMED', 'lapsed lease re-claimed (premium)');
  }

  if (h >= V25_HEIGHT) {
    if (r.salt === undefined) return L.out(e, 'NAME_SALT_REQUIRED', 'v2.5: registration requires a commit-reveal (salt)');
    if (cur?.viaFill) return L.out(e, 'NAME_TAKEN_PURCHASED', 'name taken (purchased — not displaceable)');
    if (cur && !earlier(mine, cur)) return L.out(e, ...NAME_TAKEN);
    if (liveOthers(L, L.byOwner, L.liveName, who, name) >= MAX_PENDING)
      return L.out(e, 'CAP_PENDING_RESERVATIONS', 'too many pending reservations (max reached)');
    if (cur) market.voidNameOffers(L, name);
    reserve(L, { ...mine, pending: true, finalizeBy: deadline(eff) });
    return cur
      ? L.out(e, 'NAME_RESERVED_DISPLACED', 'reserved (displaced prior reservation)')
      : L.out(e, 'NAME_RESERVED', 'reserved (pending finalize)');
  }

  if (fee < yearFee(name, h)) return L.out(e, 'TREASURY_FEE_UNPAID', 'name registration fee unpaid');
  if (cur?.viaFill) return L.out(e, 'NAME_TAKEN_PURCHASED', 'name taken (purchased — not displaceable)');
  if (cur && !earlier(mine, cur)) return L.out(e, ...NAME_TAKEN);
  if (cur) market.voidNameOffers(L, name);
  L.feesPaid += fee;
  L.names.set(name, h >= V15_HEIGHT ? { ...mine, paidThroughEpoch: epochOf(h) + NAME_YEAR_EPOCHS } : mine);
  return cur ? L.out(e, 'NAME_REGISTERED_DISPLACED', 'displaced prior holder') : L.out(e, 'NAME_REGISTERED');
}

// Where the commit of a finalize was made; hashed only for a reservation the proposer holds.
const commitAt = (L, r, who) => L.commits.get(nameCommit(r.name, r.salt, who, L.scratch));

function finalize(L, e, r, who, fee) {
  const h = L.h;
  const name = r.name;
  if (h < V25_HEIGHT) return L.out(e, 'GATE_NOT_ACTIVE', 'before v2.5 activation');
  const cur = L.liveName(name);
  if (cur?.pending && cur.owner === who) {
    if (commitAt(L, r, who) !== cur.effHeight) return L.out(e, 'NAME_SALT_MISMATCH', 'salt does not match the reservation commit');
    if (h <= cur.effHeight + RESERVATION_FREEZE)
      return L.out(e, 'NAME_FINALIZE_TOO_EARLY', 'too early — displacement contest not yet frozen');
    if (h > cur.finalizeBy) return L.out(e, 'NAME_RESERVATION_EXPIRED', 'reservation expired');
    if (fee < yearFee(name, h)) return L.out(e, 'TREASURY_FEE_UNPAID', 'name registration fee unpaid');
    delete cur.pending;
    delete cur.finalizeBy;
    cur.paidThroughEpoch = epochOf(h) + NAME_YEAR_EPOCHS;
    L.feesPaid += fee;
    return L.out(e, 'NAME_FINALIZED');
  }
  const rc = L.recaptures.get(name);
  if (h >= V26_HEIGHT && rc && rc.owner === who) {
    if (commitAt(L, r, who) !== rc.effHeight) return L.out(e, 'NAME_SALT_MISMATCH', 'salt does not match the recapture commit');
    if (h <= rc.effHeight + RESERVATION_FREEZE)
      return L.out(e, 'NAME_FINALIZE_TOO_EARLY', 'too early — recapture contest not yet frozen');
    if (h > rc.finalizeBy) return L.out(e, 'NAME_RESERVATION_EXPIRED', 'recapture reservation expired');
    if (!cur || cur.pending || !isLapsed(cur, epochOf(h))) {
      L.recaptures.delete(name);
      return L.out(e, 'NAME_NOT_LAPSED', 'name is no longer lapsed');
    }
    if (fee < lapsePremium(name, h, cur)) return L.out(e, 'TREASURY_FEE_UNPAID', 'recapture premium unpaid (decaying)');
    market.voidNameOffers(L, name);
    L.names.set(name, {
      name, owner: who, effHeight: rc.effHeight, pos: rc.pos, id: rc.id, height: rc.height, locked: false,
      paidThroughEpoch: epochOf(h) + NAME_YEAR_EPOCHS,
    });
    L.recaptures.delete(name);
    L.feesPaid += fee;
    return L.out(e, 'NAME_RECAPTURE_FINALIZED', 'recapture finalized (premium)');
  }
  return L.out(e, 'NAME_NO_RESERVATION', 'no matching pending reservation you own');
}

// The checks nxfer, nset and nprofile share: the held name of the proposer, still leased.
function ownHeld(L, e, name, who) {
  const cur = L.liveName(name);
  if (!cur || cur.owner !== who) return L.out(e, 'NAME_NOT_OWNER', 'not the name owner');
  if (cur.pending) return L.out(e, 'NAME_PENDING', 'name reservation not yet finalized');
  if (L.h >= V15_HEIGHT && isLapsed(cur, epochOf(L.h))) return L.out(e, 'NAME_LAPSED', 'lease lapsed — claim it instead');
  return cur;
}

function nameRecord(L, e, r, who, fee) {
  const h = L.h;
  switch (r.t) {
    case 'ncommit':
      if (h < V11_HEIGHT) return L.out(e, 'GATE_NOT_ACTIVE', 'before v1.1 activation');
      if (!L.commits.has(r.commit)) L.commits.set(r.commit, h);
      return L.out(e, 'NAME_COMMITTED');
    case 'name':
      return reveal(L, e, r, who, fee);
    case 'nfinalize':
      return finalize(L, e, r, who, fee);
    case 'nprofile':
      if (h < V19_HEIGHT) return L.out(e, 'GATE_NOT_ACTIVE', 'before v1.9 activation');
    // falls through
    case 'nxfer':
    case 'nset': {
      const cur = ownHeld(L, e, r.name, who);
      if (!cur) return undefined;
      if (r.t === 'nxfer') {
        if (cur.locked) return L.out(e, 'NAME_LOCKED', 'name is locked by an open offer');
        cur.owner = r.to;
        delete cur.addr;
        delete cur.profile;
        return L.out(e, 'NAME_TRANSFERRED');
      }
      if (r.t === 'nset') {
        if (h >= V23_HEIGHT && r.addr === ZERO_ADDRESS) delete cur.addr;
        else cur.addr = r.addr;
        return L.out(e, 'NAME_ADDR_SET');
      }
      if (Object.keys(r.p).length) cur.profile = { ...r.p };
      else delete cur.profile;
      return L.out(e, 'NAME_PROFILE_SET');
    }
    case 'nrenew': {
      if (h < V15_HEIGHT) return L.out(e, 'GATE_NOT_ACTIVE', 'nrenew needs v1.5');
      const cur = L.liveName(r.name);
      if (cur?.pending) return L.out(e, 'NAME_PENDING', 'name reservation not yet finalized');
      const epoch = epochOf(h);
      if (!cur || isLapsed(cur, epoch))
        return L.out(e, 'NAME_NO_LIVE_LEASE', 'no live lease (lapsed names are claimed, not renewed)');
      if (inGrace(cur, epoch) && who !== cur.owner)
        return L.out(e, 'NAME_GRACE_OWNER_ONLY', 'grace period: only the owner may renew');
      if (fee < yearFee(r.name, h)) return L.out(e, 'TREASURY_FEE_UNPAID', 'renewal fee unpaid');
      cur.paidThroughEpoch = paidThrough(cur) + NAME_YEAR_EPOCHS;
      L.feesPaid += fee;
      return L.out(e, 'NAME_RENEWED', `paid through epoch ${cur.paidThroughEpoch}`);
    }
    default:
      return undefined;
  }
}

function apply(L, e) {
  if (e.kind === 'attest') return market.attest(L, e);
  const r = checkRecord(e.uri, e.payloadHash, L.scratch);
  if (typeof r === 'string') return L.out(e, r, 'unparseable/non-canonical record', undefined, 'invalid');
  e.type = r.t;
  const fee = feeOf(L, e);
  const who = e.proposer;
  switch (r.t) {
    case 'deploy': return market.deploy(L, e, r, who, fee);
    case 'mint': return market.mint(L, e, r, who, fee);
    case 'transfer': return market.transfer(L, e, r, who, fee);
    case 'tmeta': return market.tmeta(L, e, r, who, fee);
    case 'offer': return market.offer(L, e, r, who, fee);
    case 'bid': return market.bid(L, e, r, who, fee);
    case 'ocancel': return market.ocancel(L, e, r, who, fee);
    case 'fclaim': return market.fclaim(L, e, r, who, fee);
    default: return nameRecord(L, e, r, who, fee);
  }
}

// ---- output ----

const sorted = (keys) => [...keys].sort(byCodeUnit);

// A map of the output keyed by names: own entries only (no prototype, so a name such as
// "constructor" is absent until someone holds it), listed in code-unit order. A plain object
// would list all-digit names first ("9" before "123"), unlike every other reader's output.
function byName() {
  return new Proxy(Object.create(null), { ownKeys: (t) => Reflect.ownKeys(t).sort(byCodeUnit) });
}

function namesOut(L, tip) {
  const out = byName();
  const epoch = epochOf(tip);
  for (const name of sorted(L.names.keys())) {
    const x = L.names.get(name);
    const base = { name, owner: x.owner, claimId: x.id, height: x.height, effectiveHeight: x.effHeight, locked: x.locked };
    if (x.pending) {
      out[name] = { ...base, pending: true, finalizeBy: x.finalizeBy };
      continue;
    }
    if (x.addr !== undefined) base.addr = x.addr;
    if (x.viaFill) base.viaFill = true;
    if (x.profile !== undefined && tip >= V19_HEIGHT) base.profile = { ...x.profile };
    if (tip >= V15_HEIGHT) {
      base.paidThroughEpoch = paidThrough(x);
      if (isLapsed(x, epoch)) base.expired = true;
    }
    out[name] = base;
  }
  return out;
}

function applyAll(L, list) {
  for (let i = 0; i < list.length; i++) {
    const e = list[i];
    if (e.height < ACTIVATION_HEIGHT) continue;
    if (e.height !== L.at) {
      if (L.at !== null) market.runDeferred(L);
      sweepTo(L, e.height);
      L.at = e.height;
      L.h = L.at;
    }
    try {
      apply(L, e);
    } catch (err) {
      // A fault of one event never stops the names after it.
      L.out(e, 'INVARIANT_BROKEN', String(err?.message ?? err), undefined, e.type ?? 'invalid');
    }
  }
}

// The block's last cancels, the sweep past the tip, and the state written out; `kept` when the
// state goes on being advanced after.
function stateAt(L, tipHeight, kept = true) {
  market.runDeferred(L);
  sweepTo(L, tipHeight + 1);
  const recaptures = byName();
  for (const name of sorted(L.recaptures.keys())) {
    const r = L.recaptures.get(name);
    recaptures[name] = { owner: r.owner, effectiveHeight: r.effHeight, finalizeBy: r.finalizeBy };
  }
  const m = market.marketOutput(L, sorted, kept);
  return {
    tipHeight, tokens: m.tokens, balances: m.balances, names: namesOut(L, tipHeight), offers: m.offers, bids: m.bids,
    recaptures, fclaims: m.fclaims, events: kept ? [...L.log] : L.log, feesPaid: L.feesPaid.toString(),
  };
}

const startState = (opts) => newState(lower(opts.treasury ?? (opts.network ?? defaultNetwork).treasury ?? ZERO_ADDRESS));

// The state at `tip`. Events above the tip are applied too; the tip sets the final sweep and
// the lapse marks. `opts.treasury` (else the network's) is the address fees are paid to.
export function replay(events, tip, opts = {}) {
  const L = startState(opts);
  const list = orderEvents(events);
  const tipHeight = Number.isSafeInteger(tip) ? tip : list.length ? list[list.length - 1].height : 0;
  applyAll(L, list);
  return stateAt(L, tipHeight, false);
}

// A replay kept between reads and advanced with the events that are new since the last one, for
// a reader that asks the same history again as the chain grows. `advance(events, tip)` takes the
// whole history each time and answers what `replay` would; when the new events reach back to or
// below the last tip (a reorganised or late listing), or the last read had events above its tip,
// it starts over from the beginning.
export function replayer(opts = {}) {
  let L = null;
  let tipAt = -1;
  let ids = new Map(); // id -> how many of its listings were applied or dropped
  let clean = true;

  const more = (list, tipHeight) => {
    for (const e of list) if (e.height > tipHeight) clean = false;
    applyAll(L, list);
    tipAt = tipHeight;
    return stateAt(L, tipHeight);
  };
  const fresh = (list, tipHeight) => {
    L = startState(opts);
    clean = true;
    return more(list, tipHeight);
  };

  function advance(events, tip) {
    const all = [];
    for (const e of events ?? []) {
      const n = normal(e);
      if (n) all.push(n);
    }
    all.sort(compareEvents);
    const counts = new Map();
    for (const e of all) counts.set(idOf(e), (counts.get(idOf(e)) ?? 0) + 1);
    const list = dropRepeats([...all]);
    const tipHeight = Number.isSafeInteger(tip) ? tip : list.length ? list[list.length - 1].height : 0;
    // Every listing read before is listed still, and what is new lies above the last tip.
    let onward = L !== null && clean && tipHeight >= tipAt;
    for (const [id, n] of ids) if (!onward || !((counts.get(id) ?? 0) >= n)) onward = false;
    const seenBefore = new Map();
    const added = [];
    if (onward)
      for (const e of all) {
        const id = idOf(e);
        const k = (seenBefore.get(id) ?? 0) + 1;
        seenBefore.set(id, k);
        if (k <= (ids.get(id) ?? 0)) continue;
        if (e.height <= tipAt) onward = false;
        // From V29 an id is applied once, as in a whole replay.
        else if (!(e.height >= V29_HEIGHT && k > 1)) added.push(e);
      }
    ids = counts;
    return onward ? more(added, tipHeight) : fresh(list, tipHeight);
  }
  return { advance };
}

// ---- reading the state ----

export function nameState(names, name) {
  if (!isNameSyntax(name)) return null;
  const s = { name, state: 'free', owner: null, addr: null, profile: null, paidThroughEpoch: null };
  if (RESERVED_NAMES.includes(name)) return { ...s, state: 'reserved' };
  const x = names && Object.hasOwn(names, name) ? names[name] : undefined;
  if (!x) return s;
  if (x.pending) return { ...s, state: 'pending', owner: x.owner };
  if (x.expired) return { ...s, state: 'lapsed', owner: x.owner, paidThroughEpoch: x.paidThroughEpoch ?? null };
  return {
    ...s, state: 'held', owner: x.owner, addr: x.addr ?? x.owner,
    profile: x.profile ? { ...x.profile } : null, paidThroughEpoch: x.paidThroughEpoch ?? null,
  };
}

// Whether an nfinalize sent now would be applied, so its fee is never burnt for nothing.
export function finalizeSafety(entry, me, commitHeight, tip) {
  const no = (reason) => ({ safe: false, reason });
  if (!entry) return no('no reservation on-chain (displaced, swept, or never accepted) — a finalize now would burn the fee');
  if (entry.owner !== lower(me)) return no('an earlier committer won this name — you were outbid');
  if (!entry.pending) return no('already registered to you — no second finalize fee is needed');
  const eff = entry.effectiveHeight;
  if (eff !== commitHeight) return no('your reservation was displaced (effective height changed) — a finalize now would burn the fee');
  if (tip !== undefined && tip !== null) {
    if (!Number.isSafeInteger(tip) || tip < 0)
      return no(`the chain tip given (${tip}) is not a block height, so the finalize window cannot be checked`);
    if (tip <= eff + RESERVATION_FREEZE + 2)
      return no(`too early — the displacement contest is not frozen yet (finalizable after block ${eff + 10}, chain tip ${tip}); the resolver would reject the finalize after the fee moved, burning it`);
    if (tip > eff + RESERVATION_DEADLINE - 2)
      return no(`this reservation's finalize window has closed (safe until block ${eff + 26}, chain tip ${tip}); a finalize now would mine past the deadline and burn the fee`);
  }
  return { safe: true, reason: 'ok' };
}

// The order names are shown in: lower effective height first, then lower claim id.
export const shownNameOrder = (a, b) => a.effectiveHeight - b.effectiveHeight || byCodeUnit(a.claimId, b.claimId);

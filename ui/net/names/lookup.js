// Name lookup: a typed name read from the network, replayed, and turned into where it leads.
// The own node is read when it has caught up; otherwise doors, whose every record is proved
// with the light client first. Every path reads a record's proposer by the same key rule.
import { hex, strip0x } from '../base/bytes.js';
import { parseTx, decodeTx, encodeTx } from '../chain/tx.js';
import { keyRuleReader } from '../node/keys.js';
import { getJson, nodeApi } from '../node/api.js';
import { inBatches } from '../node/client.js';
import { lightClient } from '../node/light.js';
import { isNameSyntax, RECORD_DOMAIN, RESERVED_NAMES } from './records.js';
import { replay, nameState } from './replay.js';
import { eventOf, eventByRule, withAuthor } from './events.js';
import { defaultNetwork } from '../base/settings.js';

export const OWN_NODE = 'http://127.0.0.1:8789';
const READ_FROM = 29_859;
const PAGE = 2000;
const PAGES_AT_ONCE = 6;
const EVENTS_LIMIT_MS = 60_000;
const HEALTH_LIMIT_MS = 4000;
const NODE_TIP_LIMIT_MS = 4000;
const DOOR_TIP_LIMIT_MS = 6000;
const HISTORY_LIMIT_MS = 15_000;
const LISTED_PROOFS_AT_ONCE = 6;
const DOOR_PROOFS_AT_ONCE = 8;
const HOLDER_SITE = 'http://localhost:8790';
// Verified events kept for the page; past this many they are proved again when needed.
const VERIFIED_MAX = 50_000;

const NOT_A_NAME = 'Names are letters, digits and dashes.';
const NO_DOOR = 'No door answered just now. Try again in a minute.';
const OFFLINE = "Can't reach the network right now. Is this computer online?";
const NO_LISTING = "Ostrel's server didn't answer, and the node can't list the names' history (it needs a newer node).";
const NO_HISTORY = "Neither Ostrel's server nor the doors could list the names' history right now. Try again in a minute.";
const DOOR_BEHIND = "A door doesn't have one of this name's records yet. Try again in a minute.";
const NODE_BEHIND = "This computer's copy of the network hasn't reached this name yet. Try again in a few minutes.";
const didntCheck = (message) => `One of this name's records didn't check out (${message}).`;
const nobody = (name) => `Nobody holds ${name}.`;

const bare = (id) => strip0x(String(id)).toLowerCase();

// The name a person typed: web+zel: and a trailing .zel and slashes taken off.
export function normalName(text) {
  let n = String(text ?? '').trim().toLowerCase();
  n = n.replace(/^web\+zel:(\/\/)?/, '');
  if (n.endsWith('.zel')) n = n.slice(0, -4);
  return n.replace(/\/+$/, '');
}

// An event from a light client's `checkTx` result, by the author it found (the owner of the
// coin the first input spends) unless another is given.
export function eventOfVerified(checked, author = checked.author, net = defaultNetwork) {
  const ev = eventOf(checked.txid, parseTx(encodeTx(checked.tx)), checked.height, checked.index, net);
  return withAuthor(ev, author);
}

// A reader of names with its caches, kept for the page's life and shared by its lookups.
// Options: `network`, `fetch`, `node`, and `anchors` and `store` for its light clients.
export function nameReader(opts = {}) {
  const net = opts.network ?? defaultNetwork;
  const fetchFn = opts.fetch ?? ((...a) => globalThis.fetch(...a));
  const store = opts.store;
  let nodeBase = String(opts.node ?? OWN_NODE).replace(/\/$/, '');
  const json = (url, ms = HISTORY_LIMIT_MS) => getJson(url, ms, fetchFn);

  const eventCaches = new Map(); // base -> { to, events, busy }
  const doorIds = { to: READ_FROM, ids: new Set(), busy: null };
  const lights = new Map();
  const rules = new Map();
  const verified = new Map(); // txid -> event

  const lightOf = (door) => {
    let l = lights.get(door);
    if (!l) {
      // The own node is the second source that anchors learned from a door wait for.
      const witnesses = () => [nodeBase];
      l = lightClient(door, { fetch: fetchFn, network: net, anchors: opts.anchors, witnesses, ...(store !== undefined ? { store } : {}) });
      lights.set(door, l);
    }
    return l;
  };
  const ruleOf = (base) => {
    let r = rules.get(base);
    if (!r) {
      r = keyRuleReader(nodeApi(base, { fetch: fetchFn }), { network: net });
      rules.set(base, r);
    }
    return r();
  };

  // One at a time per key, so two lookups never read the same pages into a cache twice.
  async function serially(holder, work) {
    while (holder.busy) await holder.busy.catch(() => {});
    const p = work();
    holder.busy = p;
    try {
      return await p;
    } finally {
      if (holder.busy === p) holder.busy = null;
    }
  }

  // Events of [from, end] from one node, read on from `to` when the node stops a page early.
  async function eventsIn(base, from, end, ms) {
    const out = [];
    let at = from;
    while (at <= end) {
      const j = await json(`${base}/events/${encodeURIComponent(RECORD_DOMAIN)}/${at}/${PAGE}`, ms);
      if (!j?.ok) throw new Error('no listing');
      for (const e of j.events ?? []) if (e.height >= at && e.height <= end) out.push(e);
      const to = Number(j.to);
      if (!Number.isSafeInteger(to) || to >= end || to < at) break;
      at = to + 1;
    }
    return out;
  }

  function pageStarts(to, tip) {
    const starts = [];
    for (let from = to + 1; from <= tip; from += PAGE) starts.push(from);
    return starts;
  }

  async function allEvents(tip, base = nodeBase) {
    base = String(base).replace(/\/$/, '');
    let cache = eventCaches.get(base);
    if (!cache) {
      cache = { to: READ_FROM, events: [], busy: null };
      eventCaches.set(base, cache);
    }
    return serially(cache, async () => {
      const rule = await ruleOf(base);
      const starts = pageStarts(cache.to, tip);
      for (let i = 0; i < starts.length; i += PAGES_AT_ONCE) {
        const batch = starts.slice(i, i + PAGES_AT_ONCE);
        let pages;
        try {
          // Only events up to the tip, so the next call reading on from it lists none twice.
          pages = await Promise.all(batch.map((from) => eventsIn(base, from, Math.min(from + PAGE - 1, tip), EVENTS_LIMIT_MS)));
        } catch {
          throw new Error(NO_LISTING);
        }
        for (const page of pages)
          for (const e of page) {
            // Above where the key rule has read, nobody can say who wrote a record.
            if (!(e.height <= rule.readTo)) continue;
            const raw = hex(e.tx_raw);
            const pos = e.pos ?? 0;
            const parsed = parseTx(raw);
            if (parsed.app.kind === 'propose' && parsed.app.domain !== RECORD_DOMAIN) continue;
            const ev = eventByRule(rule, e.txid, raw, e.height, pos, e.author, net);
            if (ev) cache.events.push(ev);
          }
        cache.to = Math.min(tip, batch[batch.length - 1] + PAGE - 1);
      }
      return [...cache.events];
    });
  }

  async function ownNodeReady(leastTip = 0) {
    try {
      const h = await json(`${nodeBase}/health`, HEALTH_LIMIT_MS);
      return Boolean(h) && h.peer_count > 0 && h.best_peer_height <= h.height + 1 && h.height + 2 >= leastTip;
    } catch {
      return false;
    }
  }

  async function doorTips(doors) {
    const tips = await Promise.all(
      doors.map(async (door, i) => {
        try {
          const j = await json(`${String(door).replace(/\/$/, '')}/tip`, DOOR_TIP_LIMIT_MS);
          return Number.isSafeInteger(j?.height) ? { door: String(door).replace(/\/$/, ''), height: j.height, i } : null;
        } catch {
          return null;
        }
      }),
    );
    return tips.filter(Boolean).sort((a, b) => b.height - a.height || a.i - b.i);
  }

  // A txid proved with the door's light client, as an event; failures are never kept.
  async function provedEvent(door, txid, rule) {
    const id = '0x' + bare(txid);
    const hit = verified.get(id);
    if (hit) return hit;
    let checked;
    try {
      checked = await lightOf(door).checkTx(id);
    } catch (e) {
      throw new Error(String(e.message).startsWith('NOT_FOUND') ? DOOR_BEHIND : didntCheck(e.message));
    }
    const app = checked.tx.app;
    if ((app.kind === 'propose' && app.domain !== RECORD_DOMAIN) || !(checked.height <= rule.readTo)) return null;
    // The proposer by the key rule, from the owner of the coin the first input spends.
    const who = rule.of(checked.tx, { height: checked.height, pos: checked.index, author: checked.author ?? null });
    const ev = eventOfVerified(checked, who, net);
    if (verified.size >= VERIFIED_MAX) verified.clear();
    verified.set(id, ev);
    return ev;
  }

  async function doorHistory(doors, tip) {
    return serially(doorIds, async () => {
      let answered = false;
      for (const door of doors.slice(0, 2)) {
        try {
          const found = [];
          for (const from of pageStarts(doorIds.to, tip)) found.push(...(await eventsIn(door, from, Math.min(from + PAGE - 1, tip))));
          for (const e of found) doorIds.ids.add(bare(e.txid));
          answered = true;
        } catch {
          /* the next door */
        }
      }
      if (!answered) throw new Error(NO_HISTORY);
      doorIds.to = Math.max(doorIds.to, tip);
      const rule = await ruleOf(doors[0]);
      const events = await inBatches([...doorIds.ids], DOOR_PROOFS_AT_ONCE, (id) => provedEvent(doors[0], id, rule));
      return events.filter(Boolean);
    });
  }

  async function readName(text, { doors = [], web = false } = {}) {
    const name = normalName(text);
    if (!isNameSyntax(name) || RESERVED_NAMES.includes(name)) return { name, why: NOT_A_NAME, tip: 0, via: '' };
    const tips = await doorTips(doors);
    const ready = !web && (await ownNodeReady(tips[0]?.height ?? 0));
    const usable = ready ? [] : tips.map((t) => t.door);
    let nodeTip = null;
    if (!usable.length) {
      if (web) throw new Error(NO_DOOR);
      try {
        nodeTip = (await json(`${nodeBase}/tip`, NODE_TIP_LIMIT_MS))?.height;
      } catch {
        nodeTip = null;
      }
      if (!ready && !Number.isSafeInteger(nodeTip)) throw new Error(OFFLINE);
    }
    const door = usable[0] ?? null;
    const via = door ?? nodeBase;
    const tip = door ? (await lightOf(door).syncTail()).height : Number.isSafeInteger(nodeTip) ? nodeTip : 0;

    let history;
    try {
      history = await json(`${net.nameService}/trade/api/ostrelx/name-history/${encodeURIComponent(name)}`);
    } catch {
      history = undefined;
    }
    let events;
    if (history && history.scopedReplaySufficient === true && Array.isArray(history.events)) {
      const ids = history.events.map((e) => e?.txid).filter((t) => typeof t === 'string');
      const rule = await ruleOf(via);
      if (door) {
        events = (await inBatches(ids, LISTED_PROOFS_AT_ONCE, (id) => provedEvent(door, id, rule))).filter(Boolean);
      } else {
        events = [];
        const owner = lightOf(nodeBase);
        for (const id of ids) {
          const p = await json(`${nodeBase}/proof/tx/${bare(id)}`);
          if (!p?.ok) throw new Error(NODE_BEHIND);
          if (!(p.height <= rule.readTo)) continue;
          const raw = hex(p.tx_raw);
          const parsed = parseTx(raw);
          if (parsed.app.kind === 'propose' && parsed.app.domain !== RECORD_DOMAIN) continue;
          let named = null;
          try {
            named = await owner.authorOf(decodeTx(raw));
          } catch {
            named = null;
          }
          const ev = eventByRule(rule, id, raw, p.height, p.tx_index, named, net);
          if (ev) events.push(ev);
        }
      }
    } else if (history === null) {
      return { name, why: nobody(name), free: true, tip, via };
    } else {
      events = door ? await doorHistory(usable, tip) : await allEvents(tip, nodeBase);
    }
    const { names } = replay(events, tip, { network: net });
    const st = names[name] ?? null;
    return { name, st, names, free: !st, tip, via };
  }

  function opened(name, names, via) {
    const s = nameState(names, name);
    if (!s || s.state === 'free' || s.state === 'reserved') return { name, why: nobody(name), free: true };
    if (s.state === 'pending') return { name, why: `${name} is being registered, and isn't ready yet.` };
    if (s.state === 'lapsed') return { name, why: `Nobody holds ${name} now: its year ran out.`, free: false };
    const profile = s.profile;
    const out = { name, via, owner: s.owner, profile, until: s.paidThroughEpoch };
    const site = profile?.contenthash;
    const url = profile?.url;
    if (typeof site === 'string' && /^ipfs:\/\/b[a-z2-7]{50,100}$/.test(site)) return { ...out, open: site };
    if (typeof url === 'string' && /^https:\/\/\S+$/.test(url)) return { ...out, open: url };
    const page = `${HOLDER_SITE}/?node=${encodeURIComponent(via)}#/p/${String(s.addr ?? s.owner).toLowerCase()}`;
    return { ...out, open: page, page, node: via };
  }

  async function lookup(text, options = {}) {
    const r = await readName(text, options);
    if (r.why || !r.names) return { name: r.name, why: r.why ?? nobody(r.name), free: r.free === true };
    return opened(r.name, r.names, r.via);
  }

  const useNode = (url) => {
    nodeBase = String(url).replace(/\/$/, '');
  };

  return { readName, lookup, opened, allEvents, ownNodeReady, useNode, node: () => nodeBase };
}

// The page's own reader.
const page = nameReader();
export const readName = (text, options) => page.readName(text, options);
export const lookup = (text, options) => page.lookup(text, options);
export const opened = (name, names, via) => page.opened(name, names, via);
export const allEvents = (tip, base) => page.allEvents(tip, base);
export const ownNodeReady = (leastTip) => page.ownNodeReady(leastTip);
export const useNode = (url) => page.useNode(url);

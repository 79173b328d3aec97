// Name lookup: a typed name read from the network, replayed, and turned into where it leads.
// The own node is read when it has caught up; otherwise doors, whose every record is proved
// with the light client first. Every path reads a record's proposer by the same key rule.
import { hex, strip0x } from '../base/bytes.js';
import { parseTx, decodeTx, encodeTx } from '../chain/tx.js';
import { keyRuleReader } from '../node/keys.js';
import { getJson, nodeApi } from '../node/api.js';
import { eventScan, oneAtATime, EVENTS_PAGE } from '../node/scan.js';
import { lightClient } from '../node/light.js';
import { isNameSyntax, RECORD_DOMAIN, RESERVED_NAMES } from './records.js';
import { replayer, nameState } from './replay.js';
import { eventOf, eventByRule, withAuthor } from './events.js';
import { defaultNetwork } from '../base/settings.js';
import { cidOfIpfs } from '../sites/cid.js';
import { NetError } from '../base/errors.js';

const READ_FROM = 29_859;
const PAGES_AT_ONCE = 6;
const EVENTS_LIMIT_MS = 60_000;
const HEALTH_LIMIT_MS = 4000;
const NODE_TIP_LIMIT_MS = 4000;
const DOOR_TIP_LIMIT_MS = 6000;
const HISTORY_LIMIT_MS = 15_000;
const LISTED_PROOFS_AT_ONCE = 6;
const DOOR_PROOFS_AT_ONCE = 8;
// Replays kept for the names (and whole histories) read lately, each advanced by the next read.
const REPLAYS_KEPT = 64;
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
  const ev = eventOf(checked.txid, parseTx(encodeTx(checked.tx)), checked.height, checked.index, net, { author: null });
  return withAuthor(ev, author);
}

// A record the node listed, as an event whose proposer is read by the key rule; proposes of
// other domains give none. Whether it lies above where the rule has read is the caller's check.
function listedEvent(rule, txid, txRaw, height, pos, author, net) {
  const raw = hex(txRaw);
  const parsed = parseTx(raw);
  if (parsed.app.kind === 'propose' && parsed.app.domain !== RECORD_DOMAIN) return null;
  return eventByRule(rule, txid, raw, height, pos, author, net, parsed);
}

// The doors that answer their tip, highest first (in the given order at the same height).
async function doorTips(json, doors) {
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

// `fn` over the items with at most `n` running at once, each next one started as soon as one
// ends (never waiting for the slowest of a batch); the answers in the items' order. The first
// failure fails the whole and starts no more.
export async function inWindow(items, n, fn) {
  const out = new Array(items.length);
  let next = 0;
  let failed = false;
  const worker = async () => {
    while (!failed && next < items.length) {
      const i = next++;
      try {
        out[i] = await fn(items[i], i);
      } catch (e) {
        failed = true;
        throw e;
      }
    }
  };
  await Promise.all(Array.from({ length: Math.min(n, items.length) }, worker));
  return out;
}

// The listed txids read from the own node's proofs, all asked at once (the node is this
// computer's own), their authors as its light client finds them; a txid the node lacks fails the
// read. The proofs come through the light client's cache, so a record spending another's coin
// finds that coin's proof already asked. Events already validated come from `verified` without
// a read. `rule` is a promise: the proofs are fetched while the key rule is still being read.
async function provedByNode(light, ids, rule, net, verified) {
  const events = await Promise.all(ids.map(async (txid) => {
    const id = '0x' + bare(txid);
    const hit = verified.get(id);
    if (hit) return hit;
    const p = await light.proof(id);
    if (!p?.ok) throw new NetError('NODE_BEHIND', NODE_BEHIND);
    let named = null;
    try {
      named = await light.authorOf(decodeTx(hex(p.tx_raw)));
    } catch {
      named = null;
    }
    const r = await rule;
    if (!(p.height <= r.readTo)) return null;
    const ev = listedEvent(r, txid, p.tx_raw, p.height, p.tx_index, named, net);
    if (ev) keep(verified, id, ev);
    return ev;
  }));
  return events.filter(Boolean);
}

// Records never change: an event validated once is kept by its id, up to a bound.
function keep(verified, id, ev) {
  if (verified.size >= VERIFIED_MAX) verified.clear();
  verified.set(id, ev);
}

// Where one name of a replay leads, read from `via`.
export function opened(name, names, via, holderSite = defaultNetwork.carriedSite) {
  const s = nameState(names, name);
  if (!s || s.state === 'free' || s.state === 'reserved') return { name, why: nobody(name), free: true };
  if (s.state === 'pending') return { name, why: `${name} is being registered, and isn't ready yet.` };
  if (s.state === 'lapsed') return { name, why: `Nobody holds ${name} now: its year ran out.`, free: false };
  const profile = s.profile;
  const out = { name, via, owner: s.owner, profile, until: s.paidThroughEpoch };
  const site = profile?.contenthash;
  const url = profile?.url;
  if (cidOfIpfs(site) !== null) return { ...out, open: site };
  if (typeof url === 'string' && /^https:\/\/\S+$/.test(url)) return { ...out, open: url };
  // The holder's page: `page` is the address, and the window opens it in its carried site.
  const page = String(s.addr ?? s.owner).toLowerCase();
  return { ...out, open: `${String(holderSite).replace(/\/$/, '')}/?node=${encodeURIComponent(via)}#/p/${page}`, page, node: via };
}

// A reader of names with its caches, made by the page and shared by its lookups. Options:
// `network`, `fetch`, `node` (else the network's `ownNode`), and `anchors`, `storage` and
// `pause` (see lightClient) for its light clients. A holder's page is in the carried site at the network's `carriedSite`.
export function nameReader(opts = {}) {
  const net = opts.network ?? defaultNetwork;
  const fetchFn = opts.fetch ?? ((...a) => globalThis.fetch(...a));
  const storage = opts.storage;
  let nodeBase = String(opts.node ?? net.ownNode ?? defaultNetwork.ownNode).replace(/\/$/, '');
  const holderSite = String(net.carriedSite ?? defaultNetwork.carriedSite).replace(/\/$/, '');
  const json = (url, ms = HISTORY_LIMIT_MS) => getJson(url, ms, fetchFn);

  const eventCaches = new Map(); // base -> { scan, events }
  const doorIds = { to: READ_FROM, ids: new Set(), queue: oneAtATime() };
  const lights = new Map();
  const rules = new Map();
  const verified = new Map(); // txid -> event, proved through a door
  const listed = new Map(); // txid -> event, read from the own node
  // A name's own history, or the whole one, by where it was read.
  const replays = new Map();
  const replayOf = (key) => {
    let r = replays.get(key);
    if (!r) {
      if (replays.size >= REPLAYS_KEPT) replays.clear();
      replays.set(key, (r = replayer({ network: net })));
    }
    return r;
  };

  const lightOf = (door) => {
    let l = lights.get(door);
    if (!l) {
      // The own node is the second source that anchors learned from a door wait for.
      const witnesses = () => [nodeBase];
      l = lightClient(door, { fetch: fetchFn, network: net, anchors: opts.anchors, witnesses, pause: opts.pause, ...(storage !== undefined ? { store: storage } : {}) });
      lights.set(door, l);
    }
    return l;
  };
  const ruleOf = (base, opts) => {
    let r = rules.get(base);
    if (!r) {
      r = keyRuleReader(nodeApi(base, { fetch: fetchFn }), { network: net });
      rules.set(base, r);
    }
    return r(opts);
  };

  // Every record of the name domain from the node up to the tip, read on from where the last
  // call for that node stopped; events above the tip are left for the call that reads them.
  async function allEvents(tip, base = nodeBase, ruleRead = null) {
    base = String(base).replace(/\/$/, '');
    let cache = eventCaches.get(base);
    if (!cache) {
      const api = nodeApi(base, { fetch: fetchFn });
      const scan = eventScan(api, RECORD_DOMAIN, { from: READ_FROM + 1, span: EVENTS_PAGE, atOnce: PAGES_AT_ONCE, timeout: EVENTS_LIMIT_MS, strict: true });
      eventCaches.set(base, (cache = { scan, events: [] }));
    }
    const rule = await (ruleRead ?? ruleOf(base));
    let bad = null; // a record that fails its own checks fails the read with its own text
    try {
      await cache.scan.readOn(tip, (page) => {
        for (const e of page) {
          // Above where the key rule has read, nobody can say who wrote a record.
          if (!(e.height <= rule.readTo)) continue;
          try {
            const ev = listedEvent(rule, e.txid, e.tx_raw, e.height, e.pos ?? 0, e.author, net);
            if (ev) cache.events.push(ev);
          } catch (err) {
            throw (bad = err);
          }
        }
      });
    } catch (err) {
      throw bad ?? new NetError('NO_LISTING', NO_LISTING);
    }
    return [...cache.events];
  }

  const healthOf = () => json(`${nodeBase}/health`, HEALTH_LIMIT_MS).catch(() => null);
  const readyBy = (h, leastTip) =>
    Boolean(h) && h.peer_count > 0 && h.best_peer_height <= h.height + 1 && h.height + 2 >= leastTip;

  async function ownNodeReady(leastTip = 0) {
    return readyBy(await healthOf(), leastTip);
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
      throw e?.code === 'NOT_FOUND' ? new NetError('DOOR_BEHIND', DOOR_BEHIND) : new NetError('RECORD_UNCHECKED', didntCheck(e?.message), e?.code);
    }
    const app = checked.tx.app;
    if ((app.kind === 'propose' && app.domain !== RECORD_DOMAIN) || !(checked.height <= rule.readTo)) return null;
    // The proposer by the key rule, from the owner of the coin the first input spends.
    const who = rule.of(checked.tx, { height: checked.height, pos: checked.index, author: checked.author ?? null });
    const ev = eventOfVerified(checked, who, net);
    keep(verified, id, ev);
    return ev;
  }

  async function doorHistory(doors, tip) {
    return doorIds.queue(async () => {
      let answered = false;
      for (const door of doors.slice(0, 2)) {
        const api = nodeApi(door, { fetch: fetchFn, timeout: HISTORY_LIMIT_MS });
        const found = [];
        try {
          await eventScan(api, RECORD_DOMAIN, { from: doorIds.to + 1, span: EVENTS_PAGE, strict: true }).readOn(tip, (page) => found.push(...page));
        } catch {
          continue; // the next door
        }
        for (const e of found) doorIds.ids.add(bare(e.txid));
        answered = true;
      }
      if (!answered) throw new NetError('NO_HISTORY', NO_HISTORY);
      doorIds.to = Math.max(doorIds.to, tip);
      const rule = await ruleOf(doors[0]);
      const events = await inWindow([...doorIds.ids], DOOR_PROOFS_AT_ONCE, (id) => provedEvent(doors[0], id, rule));
      return events.filter(Boolean);
    });
  }

  async function readName(text, { doors = [], web = false } = {}) {
    const name = normalName(text);
    if (!isNameSyntax(name) || RESERVED_NAMES.includes(name)) return { name, why: NOT_A_NAME, tip: 0, via: '' };
    // The reads that don't depend on one another start together: the doors' tips, the own
    // node's health (which carries its tip), the name's listed history and the node's key rule.
    const historyRead = json(`${net.nameService}/trade/api/ostrelx/name-history/${encodeURIComponent(name)}`).catch(() => undefined);
    const healthRead = web ? null : healthOf();
    // One tip of the own node, for the lookup and its key rule alike.
    const tipRead = web ? null : json(`${nodeBase}/tip`, NODE_TIP_LIMIT_MS).then((j) => j?.height);
    tipRead?.catch(() => {});
    const nodeRule = web ? null : ruleOf(nodeBase, { tip: tipRead.then((h) => (Number.isSafeInteger(h) ? h : undefined), () => undefined) });
    nodeRule?.catch(() => {});
    const [tips, health] = await Promise.all([doorTips(json, doors), healthRead]);
    const ready = !web && readyBy(health, tips[0]?.height ?? 0);
    const usable = ready ? [] : tips.map((t) => t.door);
    let nodeTip = null;
    if (!usable.length) {
      if (web) throw new NetError('NO_DOOR', NO_DOOR);
      try {
        nodeTip = await tipRead;
      } catch {
        nodeTip = null;
      }
      if (!ready && !Number.isSafeInteger(nodeTip)) throw new NetError('OFFLINE', OFFLINE);
    }
    const door = usable[0] ?? null;
    const via = door ?? nodeBase;
    const tip = door ? (await lightOf(door).syncTail()).height : Number.isSafeInteger(nodeTip) ? nodeTip : 0;

    const history = await historyRead;
    let events;
    const scoped = Boolean(history && history.scopedReplaySufficient === true && Array.isArray(history.events));
    if (scoped) {
      const ids = history.events.map((e) => e?.txid).filter((t) => typeof t === 'string');
      if (door) {
        const rule = await ruleOf(via);
        events = (await inWindow(ids, LISTED_PROOFS_AT_ONCE, (id) => provedEvent(door, id, rule))).filter(Boolean);
      } else {
        events = await provedByNode(lightOf(nodeBase), ids, nodeRule, net, listed);
      }
    } else if (history === null) {
      return { name, why: nobody(name), free: true, tip, via };
    } else {
      events = door ? await doorHistory(usable, tip) : await allEvents(tip, nodeBase, nodeRule);
    }
    const { names } = replayOf(`${scoped ? name : '*'} ${via}`).advance(events, tip);
    const st = Object.hasOwn(names, name) ? names[name] : null;
    return { name, st, names, free: !st, tip, via };
  }

  async function lookup(text, options = {}) {
    const r = await readName(text, options);
    if (r.why || !r.names) return { name: r.name, why: r.why ?? nobody(r.name), free: r.free === true };
    return opened(r.name, r.names, r.via, holderSite);
  }

  const useNode = (url) => {
    nodeBase = String(url).replace(/\/$/, '');
  };

  return { readName, lookup, opened, allEvents, ownNodeReady, useNode, node: () => nodeBase };
}

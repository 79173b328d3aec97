// The site list, read from the network itself: every site a held name points to and every site
// a keep record keeps up, each with the addresses that recommended it in "zel.sites".
import { NetError } from '../base/errors.js';
import { readJson } from '../base/http.js';
import { defaultNetwork } from '../base/settings.js';
import { parseTx } from '../chain/tx.js';
import { signer } from '../chain/signatures.js';
import { hexBytes } from '../base/bytes.js';
import { apiFor } from '../node/api.js';
import { EVENTS_PAGE } from '../node/scan.js';
import { nameReader } from '../names/lookup.js';
import { replay, nameState } from '../names/replay.js';
import { keptReader } from '../wallet/kept.js';
import { heldBy } from '../names/shown.js';
import { cidOfIpfs, isCid } from './cid.js';

export const DIRECTORY = 'zel.sites';
export const RECOMMEND_FROM = 146_000;
const PAGES_AT_ONCE = 6;
const PAGE_LIMIT_MS = 60_000;
const TIP_LIMIT_MS = 15_000;
const NAME = /^[a-z0-9](?:[a-z0-9-]{0,30}[a-z0-9])?$/;
export const NO_TIP = "The node didn't say how far the network is.";

// A listing record's text as the key it lists, or null.
export function siteKey(text) {
  const k = String(text ?? '').trim().toLowerCase().replace(/\.zel$/, '');
  if (NAME.test(k)) return k;
  return cidOfIpfs(k) ? k : null;
}

export async function tipOf(base, fetchFn) {
  let height;
  try {
    height = (await readJson(fetchFn, `${base}/tip`, { timeout: TIP_LIMIT_MS })).json?.height;
  } catch {
    height = undefined;
  }
  if (!Number.isSafeInteger(height)) throw new NetError('NO_TIP', NO_TIP);
  return height;
}

// One recommendation index: applies the events of one page.
function applyPage(ix, events, net) {
  for (const ev of events) {
    let tx;
    try {
      tx = parseTx(hexBytes(ev.tx_raw));
    } catch {
      continue;
    }
    const author = signer(tx, net);
    if (!author) continue;
    const who = author.toLowerCase();
    const id = String(ev.txid ?? '').toLowerCase();
    if (tx.app.kind === 'propose') {
      const key = siteKey(tx.app.uri);
      if (!key) continue;
      ix.byId.set(id, key);
      const r = ix.recs.get(key) ?? { listing: null, who: new Set() };
      r.listing ??= id;
      r.who.add(who);
      ix.recs.set(key, r);
    } else if (tx.app.kind === 'attest' && tx.app.score > 0) {
      const key = ix.byId.get(String(tx.app.proposalId).toLowerCase());
      if (key) ix.recs.get(key)?.who.add(who);
    }
  }
}

/** The page's lister: opts fetch, network. Keeps one index and one keep scan per node. */
export function siteLister(opts = {}) {
  const net = opts.network ?? defaultNetwork;
  const fetchFn = opts.fetch ?? ((...a) => globalThis.fetch(...a));
  const reader = opts.reader ?? nameReader({ network: net, fetch: fetchFn, storage: opts.storage });
  const indexes = new Map();
  const keeps = new Map();

  async function recommendations(base, tip) {
    let ix = indexes.get(base);
    if (!ix) indexes.set(base, (ix = { to: RECOMMEND_FROM - 1, byId: new Map(), recs: new Map(), busy: Promise.resolve() }));
    const run = ix.busy.then(async () => {
      const api = apiFor(base, { fetch: fetchFn, network: net });
      while (ix.to < tip) {
        const starts = [];
        for (let s = ix.to + 1; s <= tip && starts.length < PAGES_AT_ONCE; s += EVENTS_PAGE) starts.push(s);
        const pages = await Promise.all(
          starts.map((s) => api.eventPage(DIRECTORY, s, EVENTS_PAGE, { timeout: PAGE_LIMIT_MS }).catch(() => null)),
        );
        for (let i = 0; i < starts.length; i++) {
          const page = pages[i];
          if (!page || page.ok !== true) return;
          applyPage(ix, page.events.filter((e) => Number(e.height) >= starts[i]), net);
          ix.to = Math.min(tip, starts[i] + EVENTS_PAGE - 1);
        }
      }
    });
    ix.busy = run.catch(() => {});
    await run;
    return ix.recs;
  }

  async function keptUntil(base) {
    let k = keeps.get(base);
    if (!k) keeps.set(base, (k = keptReader(apiFor(base, { fetch: fetchFn, network: net }))));
    try {
      return (await k()).sites;
    } catch {
      return new Map();
    }
  }

  async function listSites(node) {
    const base = String(node).replace(/\/$/, '');
    const tip = await tipOf(base, fetchFn);
    const [events, recs, kept] = await Promise.all([reader.allEvents(tip, base), recommendations(base, tip), keptUntil(base)]);
    const { names } = replay(events, tip, { network: net });
    // The height of each name's latest profile with a site in it, whoever wrote it.
    const profiled = new Map();
    for (const e of events) {
      if (e.kind !== 'propose' || !String(e.uri).includes('"nprofile"')) continue;
      let r = null;
      try {
        r = JSON.parse(e.uri);
      } catch {
        r = null;
      }
      if (r?.t === 'nprofile' && typeof r.name === 'string' && r.p?.contenthash) {
        if (e.height >= (profiled.get(r.name) ?? -1)) profiled.set(r.name, e.height);
      }
    }
    const recOf = (key) => {
      const r = recs.get(key);
      return { recommenders: r ? [...r.who] : [], listing: r?.listing ?? null };
    };
    const until = (cid) => (kept.get(cid) > tip ? kept.get(cid) : null);
    const sites = [];
    const named = new Set();
    for (const name of Object.keys(names)) {
      const st = nameState(names, name);
      if (st?.state !== 'held') continue;
      const cid = cidOfIpfs(st.profile?.contenthash);
      if (!cid) continue;
      named.add(cid);
      sites.push({
        key: name, name, cid, owner: String(st.owner ?? ''), ...recOf(name),
        since: profiled.get(name) ?? names[name].height, keptUntil: until(cid),
      });
    }
    for (const [cid, h] of kept) {
      if (!(h > tip) || named.has(cid) || !isCid(cid)) continue;
      const key = 'ipfs://' + cid;
      sites.push({ key, name: '', cid, owner: '', ...recOf(key), since: 0, keptUntil: h });
    }
    sites.sort(
      (a, b) => b.recommenders.length - a.recommenders.length || b.since - a.since || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0),
    );
    return { tip, sites };
  }

  // The names a key holds and the one it is shown by, from the same reading of the ledger.
  async function namesOf(node, address) {
    const base = String(node).replace(/\/$/, '');
    const tip = await tipOf(base, fetchFn);
    const { names } = replay(await reader.allEvents(tip, base), tip, { network: net });
    return { tip, ...heldBy(names, address) };
  }

  return { listSites, namesOf, recommendations };
}

export const listSites = (node, opts = {}) => siteLister(opts).listSites(node);
export const namesOf = (node, address, opts = {}) => siteLister(opts).namesOf(node, address);

// The network client object: one node's REST client, its rules with a short cache, verified
// reading of a domain's records, and writing through a signer the caller supplies. Records
// just written show at once as pending, kept a day in local storage until the node lists them.
import { hexBytes, to0x, utf8, u64 } from '../base/bytes.js';
import { nodeApi } from './api.js';
import { lightClient } from './light.js';
import { proposeApp } from '../chain/propose.js';
import { defaultNetwork } from '../base/settings.js';
import { BASE_UNITS, zelOf } from '../base/units.js';
import { RECORD_FEE, ATTEST_FEE } from '../chain/fees.js';
import { keepAsk } from '../wallet/asks.js';
import { keptReader } from '../wallet/kept.js';
import { pageReader } from '../pages/records.js';
import { coinHolds } from './holds.js';
import { NetError } from '../base/errors.js';
import { cacheBytes, entryBytes } from '../base/storage.js';

export { BASE_UNITS, zelOf, RECORD_FEE, ATTEST_FEE };

export const RULES_FOR_MS = 30_000;
export const PENDING_FOR_MS = 86_400_000;
const DOMAIN_MAX = 128;
const TEXT_MAX = 512;
const CHECKS_AT_ONCE = 6;
const PENDING_BYTES = cacheBytes('zel.pending.');

// The web view's local storage, or none where there is none.
export const defaultStorage = () => {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
};

// `fn` over the items, `n` at a time, the answers in the items' order.
export async function inBatches(items, n, fn) {
  const out = new Array(items.length);
  for (let i = 0; i < items.length; i += n) {
    const part = await Promise.all(items.slice(i, i + n).map(fn));
    part.forEach((v, k) => (out[i + k] = v));
  }
  return out;
}

export function netClient(opts = {}) {
  const net = opts.network ?? defaultNetwork;
  const node = String(opts.node ?? net.publicNode).replace(/\/$/, '');
  const api = opts.api ?? nodeApi(node, { fetch: opts.fetch });
  const now = opts.now ?? (() => Date.now());
  const storage = opts.storage === undefined ? defaultStorage() : opts.storage;
  // A light client on the same node, unless one is handed in (or a factory for one).
  const light = opts.light ?? (opts.lightClient ?? lightClient)(node, { fetch: opts.fetch, anchors: opts.anchors, network: net });
  const pendingByDomain = new Map();
  const kept = keptReader(api);
  const pages = pageReader(api, { network: net });
  const holds = coinHolds();
  let rulesCache = null; // { at, value }

  const key = (domain) => 'zel.pending.' + domain;
  function loadPending(domain) {
    if (pendingByDomain.has(domain)) return pendingByDomain.get(domain);
    let list = [];
    try {
      const raw = storage?.getItem(key(domain));
      const parsed = raw ? JSON.parse(raw) : [];
      if (Array.isArray(parsed)) list = parsed;
    } catch {
      list = [];
    }
    pendingByDomain.set(domain, list);
    return list;
  }
  // The page's copy holds them all; storage holds the newest within their share of the caches.
  function savePending(domain, list) {
    pendingByDomain.set(domain, list);
    let kept = list;
    while (kept.length && entryBytes(key(domain), JSON.stringify(kept)) > PENDING_BYTES) kept = kept.slice(0, -1);
    try {
      if (kept.length) storage?.setItem(key(domain), JSON.stringify(kept));
      else storage?.removeItem(key(domain));
    } catch {
      /* storage failures are ignored */
    }
  }

  async function rules() {
    if (rulesCache && now() - rulesCache.at < RULES_FOR_MS) return rulesCache.value;
    let value;
    try {
      value = await api.rules();
    } catch {
      value = rulesCache ? rulesCache.value : null;
    }
    rulesCache = { at: now(), value };
    return value;
  }

  async function check(txid) {
    if (!light) return { ok: false, reason: 'no light client' };
    try {
      const r = await light.checkTx(txid);
      if (!r.author) return { ok: false, reason: 'no valid signature on it' };
      return { ok: true, author: r.author, height: r.height, depth: r.depth };
    } catch (e) {
      return { ok: false, reason: e.message };
    }
  }

  async function read(domain, { limit = 200, check: checking = true } = {}) {
    const listed = (await api.proposalsIn(domain, limit))
      .map((p) => ({
        id: String(p.proposal_id).toLowerCase(),
        domain: p.domain ?? domain,
        text: p.uri ?? '',
        height: Number(p.height),
        time: Number(p.time),
      }))
      .sort((a, b) => b.height - a.height);
    let records = listed;
    if (checking) {
      const proved = await inBatches(listed, CHECKS_AT_ONCE, (r) => check(r.id));
      records = listed.flatMap((r, i) => (proved[i].ok && proved[i].author ? [{ ...r, author: proved[i].author }] : []));
    }
    const ids = new Set(listed.map((r) => r.id));
    const t = now();
    const pending = loadPending(domain).filter((p) => !ids.has(p.id) && t - p.at < PENDING_FOR_MS);
    savePending(domain, pending);
    return [...pending.map(({ at, ...p }) => p), ...records];
  }

  async function write(signer, domain, text, { payloadHash, fee } = {}) {
    const d = utf8(String(domain));
    if (d.length < 1 || d.length > DOMAIN_MAX) throw new NetError('BAD_DOMAIN', `A domain is 1 to ${DOMAIN_MAX} bytes.`);
    const u = utf8(String(text));
    if (u.length < 1 || u.length > TEXT_MAX) throw new NetError('BAD_TEXT', `A record's text is 1 to ${TEXT_MAX} bytes.`);
    const tip = await api.tip();
    const r = await rules();
    const app = proposeApp(domain, text, tip, payloadHash ? hexBytes(payloadHash) : undefined);
    const paid = fee !== undefined ? u64(fee) : r?.newRules ? 0n : RECORD_FEE;
    const txid = String(await signer.send(app, paid, { burn: 0n })).toLowerCase();
    const t = now();
    const rec = {
      id: txid,
      domain,
      text,
      height: tip + 1,
      time: Math.floor(t / 1000),
      pending: true,
      author: String(signer.address).toLowerCase(),
      at: t,
    };
    savePending(domain, [rec, ...loadPending(domain)]);
    return txid;
  }

  async function attest(signer, proposalId, score, { confidence = 1, fee } = {}) {
    const r = await rules();
    const app = { kind: 'attest', proposalId: to0x(hexBytes(proposalId)), score, confidence };
    const paid = fee !== undefined ? u64(fee) : r?.newRules ? 0n : ATTEST_FEE;
    return String(await signer.send(app, paid, { burn: 0n })).toLowerCase();
  }

  // The keep record of a site, with its burn, in the form the node's rules want.
  async function keep(signer, cid, years = 1) {
    const tip = await api.tip();
    const ask = keepAsk(cid, years, tip, await rules());
    return String(await signer.send(ask.app, ask.fee, { burn: ask.burn })).toLowerCase();
  }

  async function balance(address) {
    let total = 0n;
    for (const c of await api.utxos(address)) total += c.value;
    return zelOf(total);
  }

  return { node, api, tip: () => api.tip(), rules, check, read, write, attest, keep, kept, pages, holds, balance };
}

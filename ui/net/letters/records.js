// Letter records: a domain's records read from a node with their checked authors, and the ask
// that writes one.
import { hexBytes, utf8 } from '../base/bytes.js';
import { decodeTx } from '../chain/tx.js';
import { keyRuleReader } from '../node/keys.js';
import { proposeAsk } from '../chain/propose.js';
import { readJson, PAGE_LIMIT } from '../base/http.js';
import { NetError } from '../base/errors.js';

const TEXT_MAX = 512;
const PAGE = 2000;
const PAGES_AT_ONCE = 6;
const PAGE_MS = 60000;
const NEWER = "This node can't list records (it needs a newer version).";

const baseOf = (node) => String(node?.base ?? node).replace(/\/+$/, '');

async function page(base, domain, start, fetchFn) {
  const r = await readJson(fetchFn, `${base}/events/${encodeURIComponent(domain)}/${start}/${PAGE}`, {
    timeout: PAGE_MS,
    limit: PAGE_LIMIT,
  });
  if (!r.ok) throw new NetError(`NODE_${r.status}`);
  const j = r.json;
  if (j?.ok !== true) throw new NetError('NODE_TOO_OLD', NEWER);
  return { to: Number(j.to), events: Array.isArray(j.events) ? j.events : [] };
}

// The events of heights start to end; a page the node cut short is read on from where it ended.
async function range(base, domain, start, end, last, fetchFn) {
  const out = [];
  for (let from = start; ; ) {
    const p = await page(base, domain, from, fetchFn);
    for (const e of p.events) if (last || Number(e.height) <= end) out.push(e);
    if (!Number.isFinite(p.to) || p.to >= end || p.to < from) return out;
    from = p.to + 1;
  }
}

// `opts.keyRules`, a `keyRuleReader` kept for the node (see `recordReader`), spares reading
// its key records from the start on every call.
export async function records(node, domain, from, to, opts = {}) {
  const fetchFn = opts.fetch ?? globalThis.fetch.bind(globalThis);
  const rule = await (opts.keyRules ?? keyRuleReader(node, opts))();
  if (rule.readTo < to) throw new NetError('NODE_TOO_OLD', NEWER);
  const base = baseOf(node);
  const starts = [];
  for (let s = from; s <= to; s += PAGE) starts.push(s);
  const events = [];
  for (let i = 0; i < starts.length; i += PAGES_AT_ONCE) {
    const batch = starts.slice(i, i + PAGES_AT_ONCE);
    const got = await Promise.all(
      batch.map((s) => (s + PAGE > to ? range(base, domain, s, to, true, fetchFn) : range(base, domain, s, s + PAGE - 1, false, fetchFn))),
    );
    for (const list of got) events.push(...list);
  }
  const seen = new Set();
  const out = [];
  for (const ev of events) {
    const id = String(ev.txid ?? '').toLowerCase();
    if (seen.has(id)) continue;
    let tx;
    try {
      tx = decodeTx(hexBytes(String(ev.tx_raw)));
    } catch {
      continue;
    }
    if (tx.app?.kind !== 'propose' || tx.app.domain !== domain) continue;
    const position = { height: Number(ev.height), pos: Number(ev.pos ?? 0) || 0, author: ev.author };
    if (!(position.height <= rule.readTo)) continue;
    const proposer = rule.of(tx, position);
    if (!proposer) continue;
    seen.add(id);
    out.push({ id, proposer: String(proposer).toLowerCase(), uri: tx.app.uri, height: position.height, pos: position.pos });
  }
  return out.sort((a, b) => a.height - b.height || a.pos - b.pos);
}

// `records` for one node, called again and again: the key records are read once and then only
// the heights added since.
export function recordReader(node, opts = {}) {
  const keyRules = keyRuleReader(node, opts);
  return (domain, from, to) => records(node, domain, from, to, { ...opts, keyRules });
}

export function recordAsk(domain, text, tip) {
  if (utf8(String(text)).length > TEXT_MAX) throw new NetError('RECORD_TOO_LONG');
  return proposeAsk(domain, String(text), tip);
}
